// The message table's texts, the constants whose values callers and files rely on,
// and how the engine's exception classes relate.
#include "tableengine/Morvane6Constants.h"

#include <gtest/gtest.h>

#include <string>

#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6Locale.h"

namespace {

// Ties a constant's spelled-out name to its value and the exact text expected, so each failure is
// reported under the name.
struct MessageCase {
  const char* name;
  const char* constant;
  const char* text;
};

// Each text as the message table gives it.
const MessageCase kMessages[] = {
    {"ZKERRMORVANEERROR", Morvane6Constants::ZKERRMORVANEERROR, "Morvane Error"},
    {"ZKERRMORVANESUBCODE", Morvane6Constants::ZKERRMORVANESUBCODE, "Subcode"},
    {"ZKERRTABLEISNIL", Morvane6Constants::ZKERRTABLEISNIL,
     "A table is not assigned to this object"},
    {"ZKERRTABLEISACTIVE", Morvane6Constants::ZKERRTABLEISACTIVE,
     "Cannot perform this operation on an open table"},
    {"ZKERROVERWRITETABLE", Morvane6Constants::ZKERROVERWRITETABLE,
     "Table exists.  Do you want to overwrite?"},
    {"ZKERRINVALIDFIELDLIST", Morvane6Constants::ZKERRINVALIDFIELDLIST, "Field list is invalid"},
    {"ZKERRNOTABLENAME", Morvane6Constants::ZKERRNOTABLENAME, "Table name missing"},
    {"ZKERRCANNOTFINDFILE", Morvane6Constants::ZKERRCANNOTFINDFILE, "Cannot find file %s"},
    {"ZKERRERRORGETTINGFILE", Morvane6Constants::ZKERRERRORGETTINGFILE, "Error getting %s"},
    {"ZKERRINDEXALREADYOPEN", Morvane6Constants::ZKERRINDEXALREADYOPEN,
     "Index file %s already open"},
    {"ZKERRRECORDOUTOFRANGE", Morvane6Constants::ZKERRRECORDOUTOFRANGE,
     "Record request beyond range of table"},
    {"ZKERRDELETERECORD", Morvane6Constants::ZKERRDELETERECORD, "Cannot delete the record"},
    {"ZKERRUNDELETERECORD", Morvane6Constants::ZKERRUNDELETERECORD, "Cannot recall the record"},
    {"ZKERRINVALIDBOOKMARK", Morvane6Constants::ZKERRINVALIDBOOKMARK,
     "Bookmark is invalid for table "},
    {"ZKERRRECORDLOCKALREADY", Morvane6Constants::ZKERRRECORDLOCKALREADY,
     "Record is locked by another user"},
    {"ZKERRBUSYINDEXING", Morvane6Constants::ZKERRBUSYINDEXING, "Table is busy building an index"},
    {"ZKERRBUSYCOPYING", Morvane6Constants::ZKERRBUSYCOPYING, "Table is busy copying"},
    {"ZKERRFILTEREXPRESSION", Morvane6Constants::ZKERRFILTEREXPRESSION,
     "Filter expression must return boolean result"},
    {"ZKERRNOTBROWSING", Morvane6Constants::ZKERRNOTBROWSING, "Dataset is not in browse mode"},
    {"ZKERRNOTEDITING", Morvane6Constants::ZKERRNOTEDITING, "Dataset not in edit or insert mode"},
    {"ZKERRDATASETREADONLY", Morvane6Constants::ZKERRDATASETREADONLY,
     "Cannot modify a read-only dataset"},
    {"ZKERRRELATIONINDEX", Morvane6Constants::ZKERRRELATIONINDEX,
     "Master/Detail relation failed, no index open for %s"},
    {"ZKERRRELATIONFIELDS", Morvane6Constants::ZKERRRELATIONFIELDS,
     "Master/Detail relation failed, field missmatch for %s"},
    {"ZKERRALIASASSIGNED", Morvane6Constants::ZKERRALIASASSIGNED, "Alias %s already assigned"},
    {"ZKERRINVALIDFILEOBJECT", Morvane6Constants::ZKERRINVALIDFILEOBJECT,
     "File object class is invalid or nil"},
    {"ZKERRPATHNOTFOUND", Morvane6Constants::ZKERRPATHNOTFOUND, "Path %s not found"},
    {"ZKERRACCESSDENIED", Morvane6Constants::ZKERRACCESSDENIED, "File %s access denied"},
    {"ZKERRLOCKVIOLATED", Morvane6Constants::ZKERRLOCKVIOLATED, "File %s lock violated"},
    {"ZKERRFILEALREADYOPEN", Morvane6Constants::ZKERRFILEALREADYOPEN,
     "File %s is open by another process"},
    {"ZKERRGETFILESIZE", Morvane6Constants::ZKERRGETFILESIZE, "Error getting FileSize for file %s"},
    {"ZKERRFLUSHFAILED", Morvane6Constants::ZKERRFLUSHFAILED, "Error on Flush for file %s"},
    {"ZKERRLOCKACTIVE", Morvane6Constants::ZKERRLOCKACTIVE, "Another lock active on file %s"},
    {"ZKERRLOCKFAILED", Morvane6Constants::ZKERRLOCKFAILED, "Can not Lock file %s"},
    {"ZKERRSEEKFAILED", Morvane6Constants::ZKERRSEEKFAILED,
     "Error in FileSeek of file %s at block %d"},
    {"ZKERRNOSUCHFILE", Morvane6Constants::ZKERRNOSUCHFILE, "File %s could not be found"},
    {"ZKERRREADFAILED", Morvane6Constants::ZKERRREADFAILED, "Error on Read of file %s"},
    {"ZKERRREADFAILEDEX", Morvane6Constants::ZKERRREADFAILEDEX,
     "Error on Read of file %s at block %d"},
    {"ZKERRCLOSEFAILED", Morvane6Constants::ZKERRCLOSEFAILED, "Error in Close of file %s"},
    {"ZKERRRENAMEFAILED", Morvane6Constants::ZKERRRENAMEFAILED, "Error on Rename of file %s"},
    {"ZKERRRESETFAILED", Morvane6Constants::ZKERRRESETFAILED, "Access denied to file %s"},
    {"ZKERRREWRITEFAILED", Morvane6Constants::ZKERRREWRITEFAILED, "Could not create file %s"},
    {"ZKERRNOFULLACCESS", Morvane6Constants::ZKERRNOFULLACCESS,
     "%s requires full access to file %s"},
    {"ZKERRTRUNCATEFAILED", Morvane6Constants::ZKERRTRUNCATEFAILED, "Error in Truncate of file %s"},
    {"ZKERRUNLOCKFAILED", Morvane6Constants::ZKERRUNLOCKFAILED, "Error in Unlock of file %s"},
    {"ZKERRWRITEFAILED", Morvane6Constants::ZKERRWRITEFAILED, "Error writing to %s"},
    {"ZKERRWRITEFAILEDEX", Morvane6Constants::ZKERRWRITEFAILEDEX,
     "Error writing to %s at block %d"},
    {"ZKERRNOSUCHFUNCTION", Morvane6Constants::ZKERRNOSUCHFUNCTION, "There is no function for %s"},
    {"ZKERRARGVALUENEEDED", Morvane6Constants::ZKERRARGVALUENEEDED,
     "%s needed for Argument %d of %s"},
    {"ZKERRARGRANGE", Morvane6Constants::ZKERRARGRANGE, "Argument for %s must be %s"},
    {"ZKERRMISSINGSIDE", Morvane6Constants::ZKERRMISSINGSIDE,
     "Target value missing for %s operation"},
    {"ZKERROPCONFLICT", Morvane6Constants::ZKERROPCONFLICT,
     "The two sides of an operation do not match"},
    {"ZKERRARGINVALID", Morvane6Constants::ZKERRARGINVALID, "A %s value is required but invalid"},
    {"ZKERRARGEMPTY", Morvane6Constants::ZKERRARGEMPTY, "A value is required for %s"},
    {"ZKERRARGNOTSAME", Morvane6Constants::ZKERRARGNOTSAME,
     "All arguments for %s must be of the same type"},
    {"ZKERRFIELDINVALID", Morvane6Constants::ZKERRFIELDINVALID, "Field/variable %s is unknown"},
    {"ZKERRCONSTRUCTBAD", Morvane6Constants::ZKERRCONSTRUCTBAD, "Expression cannot be evaluated"},
    {"ZKERRNOENDPAREND", Morvane6Constants::ZKERRNOENDPAREND, "Missing closing parentheses"},
    {"ZKERRNOENDPERIOD", Morvane6Constants::ZKERRNOENDPERIOD, "Missing closing period"},
    {"ZKERRNOENDQUOTE", Morvane6Constants::ZKERRNOENDQUOTE, "Missing closing \"%s\" on literal"},
    {"ZKERRNOTRUEFALSE", Morvane6Constants::ZKERRNOTRUEFALSE, "Expecting \".T.\" or \".F.\""},
    {"ZKERRSYNTAX", Morvane6Constants::ZKERRSYNTAX, "Syntax Error in expression \"%s\""},
    {"ZKERRBADENDPAREND", Morvane6Constants::ZKERRBADENDPAREND,
     "Unexpected closing parentheses found"},
    {"ZKERRVARIANTAPPEND", Morvane6Constants::ZKERRVARIANTAPPEND,
     "Variant type is not valid for append"},
    {"ZKERRVARIANTTYPES", Morvane6Constants::ZKERRVARIANTTYPES,
     "Variant types mismatch for compare"},
    {"ZKERRVARIANTSORT", Morvane6Constants::ZKERRVARIANTSORT, "Variant type cannot be sorted"},
    {"ZKERRSORTLENGTH", Morvane6Constants::ZKERRSORTLENGTH,
     "Sort key length must be 1-%d bytes, is %d"},
    {"ZKERRSORTBEGUN", Morvane6Constants::ZKERRSORTBEGUN,
     "Cannot add sort keys after beginning retrieval"},
    {"ZKERRCOLLECTIONINDEX", Morvane6Constants::ZKERRCOLLECTIONINDEX,
     "Collection index out of range"},
    {"ZKERRFIELDDATA", Morvane6Constants::ZKERRFIELDDATA, "Field data is incorrect for %s"},
    {"ZKERRFIELDNUMBER", Morvane6Constants::ZKERRFIELDNUMBER, "Invalid numeric value in field %s"},
    {"ZKERRNUMBERTOOBIG", Morvane6Constants::ZKERRNUMBERTOOBIG,
     "numeric value too big in field %s"},
    {"ZKERRFIELDDATE", Morvane6Constants::ZKERRFIELDDATE, "Invalid date in field %s"},
    {"ZKERRFIELDNAME", Morvane6Constants::ZKERRFIELDNAME, "There is no field name %s"},
    {"ZKERRFIELDINPUT", Morvane6Constants::ZKERRFIELDINPUT, "Invalid %s value for field %s"},
    {"ZKERRFIELDPOSITION", Morvane6Constants::ZKERRFIELDPOSITION, "Invalid field number %s in %s"},
    {"ZKERRFIELDTYPE", Morvane6Constants::ZKERRFIELDTYPE, "Field %s is the incorrect type"},
    {"ZKERRFIELDTYPEUNKNOWN", Morvane6Constants::ZKERRFIELDTYPEUNKNOWN,
     "FieldType for field %s is unknown"},
    {"ZKERRBADMEMORECORD", Morvane6Constants::ZKERRBADMEMORECORD, "Memo record is bad in %s"},
    {"ZKERRDBFRECORDNO", Morvane6Constants::ZKERRDBFRECORDNO,
     "Record number %d is not in table %s"},
    {"ZKERRDBFHEADER", Morvane6Constants::ZKERRDBFHEADER, "Table Header for %s is invalid"},
    {"ZKERRINDEXKEYSYNC", Morvane6Constants::ZKERRINDEXKEYSYNC,
     "Cannot find key in %s to match current record"},
    {"ZKERRINDEXOPEN", Morvane6Constants::ZKERRINDEXOPEN, "Index file %s had errors on open"},
    {"ZKERRINDEXCORRUPTED", Morvane6Constants::ZKERRINDEXCORRUPTED, "Index file %s is corrupted"},
    {"ZKERRINDEXTAGMISSING", Morvane6Constants::ZKERRINDEXTAGMISSING, "Cannot find index tag %s"},
    {"ZKERRINDEXTAGEMPTY", Morvane6Constants::ZKERRINDEXTAGEMPTY, "Tag field is empty"},
    {"ZKERRINDEXLOCKS", Morvane6Constants::ZKERRINDEXLOCKS, "Could not lock indexes for Table %s"},
    {"ZKERRINDEXCOLLATE", Morvane6Constants::ZKERRINDEXCOLLATE,
     "General collate is invalid for file %s"},
    {"ZKERRINDEXFIND", Morvane6Constants::ZKERRINDEXFIND,
     "No index is assigned for Find operation"},
    {"ZKERRINDEXKEY", Morvane6Constants::ZKERRINDEXKEY, "No index key has been created"},
    {"ZKERRUNEXPECTEDPASSWORD", Morvane6Constants::ZKERRUNEXPECTEDPASSWORD,
     "A Password is included for unencrypted file %s"},
    {"ZKERRNOPASSWORD", Morvane6Constants::ZKERRNOPASSWORD, "No Password for encrypted file %s"},
    {"ZKERRBADPASSWORD", Morvane6Constants::ZKERRBADPASSWORD,
     "Invalid Password for encrypted file "},
    {"ZKERRINDEXTAGUNUSABLE", Morvane6Constants::ZKERRINDEXTAGUNUSABLE,
     "Index tag %s cannot be used, its %s does not compile: %s"},
    {"ZKERRINDEXTAGNOTKEPT", Morvane6Constants::ZKERRINDEXTAGNOTKEPT,
     "Records cannot be written while index tag %s cannot be kept current, its %s does not "
     "compile: %s"},
    {"ZKERRINDEXTAGCOLLATION", Morvane6Constants::ZKERRINDEXTAGCOLLATION,
     "Index tag %s uses the collation %s, which this engine does not have"},
    {"ZKERRINDEXTAGCOLLATIONNOTKEPT", Morvane6Constants::ZKERRINDEXTAGCOLLATIONNOTKEPT,
     "Records cannot be written while index tag %s cannot be kept current, it uses the "
     "collation %s, which this engine does not have"},
    {"ZKERRINDEXFOREIGNORDER", Morvane6Constants::ZKERRINDEXFOREIGNORDER,
     "Index file %s holds keys out of this engine's order, as written under another "
     "collation: REINDEX rebuilds it"},
    {"ZKERRINDEXFOREIGNORDERNOTKEPT", Morvane6Constants::ZKERRINDEXFOREIGNORDERNOTKEPT,
     "Records cannot be written while index file %s holds keys out of this engine's order, "
     "as written under another collation: REINDEX rebuilds it"},
    {"ZKERRFILENAMECASE", Morvane6Constants::ZKERRFILENAMECASE,
     "File %s could be any of %s: their names differ only in case"},
    {"ZKERRINDEXKIND", Morvane6Constants::ZKERRINDEXKIND,
     "Index file %s is of a kind that cannot be read"},
    {"ZKERRDBFLEVEL", Morvane6Constants::ZKERRDBFLEVEL,
     "Table %s is of a level that cannot be read"},
    {"ZKERRINDEXKINDBUILD", Morvane6Constants::ZKERRINDEXKINDBUILD,
     "Index file %s is of a kind that cannot be built"},
    {"ZKERRINDEXKEYTYPE", Morvane6Constants::ZKERRINDEXKEYTYPE,
     "Index file %s holds %s keys, but its key %s gives %s keys"},
    {"ZKERRINDEXKEYEMPTY", Morvane6Constants::ZKERRINDEXKEYEMPTY,
     "Index %s cannot be built on %s: the key's length is taken from the current record, "
     "whose value is empty"},
    {"ZKERRLOCKREFUSED", Morvane6Constants::ZKERRLOCKREFUSED,
     "The file system refuses the lock on %s: %s"},
};

// The local list must match kMessageTable in length and order, because row k is checked against
// table slot k by both name and text. A message added to the table without a row here therefore
// fails, and so does a reordering.
TEST(Morvane6Constants, EveryTextIsExact) {
  // ASSERT rather than EXPECT stops the test when the sizes differ, because the loop below indexes
  // the table with the local row count and would otherwise run past its end.
  ASSERT_EQ(std::size(kMessages), std::size(Morvane6Constants::kMessageTable));
  size_t k = 0;
  for (const auto& c : kMessages) {
    SCOPED_TRACE(c.name);
    // Wrapping one side in std::string makes this a content comparison; two const char pointers
    // would be compared by address.
    EXPECT_EQ(std::string(c.constant), c.text);
    EXPECT_EQ(Morvane6Constants::kMessageTable[k].name, c.name);
    EXPECT_EQ(Morvane6Constants::kMessageTable[k].text, c.text);
    ++k;
  }
}

// Formatted messages fill their %s and %d slots positionally from the constructor arguments,
// mixing strings and integers in the order given. A text without placeholders comes back
// unchanged.
TEST(Morvane6Constants, FormattedMessagesTakeArgumentsInOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The password text has no placeholder and ends in a space, so the encryption error is built
  // from a string the caller has already joined with the file name.
  const Case cases[] = {
      {EMorvaneError(Morvane6Constants::ZKERRCANNOTFINDFILE, "cust.dbf").Message(),
       "Cannot find file cust.dbf"},
      {EMorvaneError(Morvane6Constants::ZKERRDBFRECORDNO, 12, "cust.dbf").Message(),
       "Record number 12 is not in table cust.dbf"},
      {EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "PACK", "cust.dbf").Message(),
       "PACK requires full access to file cust.dbf"},
      {EMorvaneError(Morvane6Constants::ZKERRSORTLENGTH, 240, 300).Message(),
       "Sort key length must be 1-240 bytes, is 300"},
      {EMorvaneExpression(Morvane6Constants::ZKERRSYNTAX, "A+").Message(),
       "Syntax Error in expression \"A+\""},
      {EMorvaneEncryption(std::string(Morvane6Constants::ZKERRBADPASSWORD) + "cust.dbf").Message(),
       "Invalid Password for encrypted file cust.dbf"},
      {EMorvaneError(Morvane6Constants::ZKERRTABLEISNIL).Message(),
       "A table is not assigned to this object"},
  };
  // Each message is built when the table is built, so a formatting throw would stop the test
  // before any comparison.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// EMorvaneEncryption must not be an EMorvaneError: the inner handler must be skipped so that the
// outer one catches it. This lets callers tell a password failure apart from other table errors
// while every engine exception still derives from Exception.
TEST(Morvane6Globals, PasswordErrorsAreNoTableErrors) {
  bool caught_as_table_error = false;
  bool caught_as_password_error = false;
  try {
    // The nested try shows which handler wins. If the inner one caught the exception, the outer
    // flag would stay false.
    try {
      throw EMorvaneEncryption(Morvane6Constants::ZKERRNOPASSWORD, "t.dbf");
    } catch (const EMorvaneError&) {
      caught_as_table_error = true;
    }
  } catch (const EMorvaneEncryption& e) {
    caught_as_password_error = true;
    // what() gives the finished text with the file name in place of %s, and ClassName reports the
    // concrete class even though it was thrown by value.
    EXPECT_STREQ(e.what(), "No Password for encrypted file t.dbf");
    EXPECT_STREQ(e.ClassName(), "EMorvaneEncryption");
  }
  // Both flags are checked, so the test fails whether the exception is caught by the wrong handler
  // or by none.
  EXPECT_FALSE(caught_as_table_error);
  EXPECT_TRUE(caught_as_password_error);
  // These checks run at compile time, so any change to the hierarchy breaks the build of this test
  // rather than only a run.
  static_assert(!std::is_base_of_v<EMorvaneError, EMorvaneEncryption>);
  static_assert(!std::is_base_of_v<EMorvaneError, EMorvaneExpression>);
  static_assert(std::is_base_of_v<Exception, EMorvaneError>);
  static_assert(std::is_base_of_v<Exception, EMorvaneEncryption>);
  static_assert(std::is_base_of_v<Exception, EMorvaneExpression>);
}

// Fixes the numeric values that files and callers depend on: the negative record codes for moves
// and special records, file-type bytes, memo block sizes, limits, day and time constants, status
// codes and markers. Each value is widened to int64_t so that one Case type holds them all.
// ZKMSECSINDAY is 24 * 60 * 60 * 1000.
TEST(Morvane6Globals, ValuesFilesDependOn) {
  using namespace Morvane6Globals;
  struct Case {
    int64_t got, want;
  };
  const Case cases[] = {
      {NEXT_RECORD, -1},        {PREV_RECORD, -2},          {TOP_RECORD, -3},
      {BTTM_RECORD, -4},        {SAME_RECORD, -5},          {BLANK_RECORD, -10},
      {EDIT_RECORD, -11},       {APPEND_RECORD, -12},       {MAXRECNUM, 2147483647},
      {DB3WITHMEMO, 0x83},      {DB4WITHMEMO, 0x8B},        {FXPWITHMEMO, 0xF5},
      {VFP3FILE, 0x30},         {SPECIALFILE, 4},           {DB3FILE, 3},
      {DBASEMEMOSIZE, 512},     {FOXMEMOSIZE, 64},          {MAXSORTSIZE, 240},
      {MAXSQLSIZE, 32767},      {ZKTIMESTAMPDIFF, 1721425}, {DBASEJUL19800101, 2444240},
      {ZKMSECSINDAY, 86400000}, {STATUSPACK, 11},           {STATUSSEARCH, 21},
      {EOFMARK, 0x1A},          {ZKSQLTYPEVARDBF, 17},      {MATCHISEXACT, -1},
  };
  // Every row is compared even after one fails, so a single run lists all the changed values.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // EXPECT_STREQ compares these by content, so every character of the lists is fixed, as is the
  // exact version text.
  EXPECT_STREQ(LOGICALTRUE, "TtYyJj");
  EXPECT_STREQ(LOGICALFALSE, "FfNn");
  EXPECT_STREQ(ZK6_VERSION, "Morvane Version 6.98 (12 May 2007)");
  // Scoped enumerators do not convert implicitly, so each is cast to int. The numbers fix each
  // named member's place in its enum, and reordering the enum changes them.
  EXPECT_EQ(static_cast<int>(ZKsetSortStatus::AscendingGeneral), 7);
  EXPECT_EQ(static_cast<int>(ZKsetLokProtocol::ClipLock), 2);
  EXPECT_EQ(static_cast<int>(ZKsetIndexUnique::Duplicates), 1);
}

// The locale tables are process-wide pointers that start out null, so this check holds only while
// nothing run earlier in the same test binary has set them.
TEST(Morvane6Locale, TablesAreUnsetAtStart) {
  EXPECT_EQ(Morvane6Locale::PCOLLATETABLE, nullptr);
  EXPECT_EQ(Morvane6Locale::PDICTIONARYTABLE, nullptr);
  EXPECT_EQ(Morvane6Locale::PUPPERTABLE, nullptr);
  EXPECT_EQ(Morvane6Locale::PLOWERTABLE, nullptr);
}

}  // namespace
