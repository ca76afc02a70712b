// The table engine's message table: every text the engine raises, by name. A text
// with placeholders is formatted with the arguments in the order of its placeholders
// (%s a file, table or field name, %d a number):
//   throw EMorvaneError(Morvane6Constants::ZKERRCANNOTFINDFILE, file_name);
// The password texts go with EMorvaneEncryption, every expression text with
// EMorvaneExpression, the rest with EMorvaneError. Some entries are declared for
// completeness and raised by nothing. The texts are kept byte for byte, odd spellings
// included, since callers and scripts compare them.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace Morvane6Constants {

inline constexpr char ZKERRMORVANEERROR[] = "Morvane Error";  // not raised
inline constexpr char ZKERRMORVANESUBCODE[] = "Subcode";      // not raised
inline constexpr char ZKERRTABLEISNIL[] = "A table is not assigned to this object";
inline constexpr char ZKERRTABLEISACTIVE[] = "Cannot perform this operation on an open table";
inline constexpr char ZKERROVERWRITETABLE[] = "Table exists.  Do you want to overwrite?";
inline constexpr char ZKERRINVALIDFIELDLIST[] = "Field list is invalid";
inline constexpr char ZKERRNOTABLENAME[] = "Table name missing";
inline constexpr char ZKERRCANNOTFINDFILE[] = "Cannot find file %s";
inline constexpr char ZKERRERRORGETTINGFILE[] = "Error getting %s";
inline constexpr char ZKERRINDEXALREADYOPEN[] = "Index file %s already open";
inline constexpr char ZKERRRECORDOUTOFRANGE[] = "Record request beyond range of table";
inline constexpr char ZKERRDELETERECORD[] = "Cannot delete the record";
inline constexpr char ZKERRUNDELETERECORD[] = "Cannot recall the record";
inline constexpr char ZKERRINVALIDBOOKMARK[] = "Bookmark is invalid for table ";
inline constexpr char ZKERRRECORDLOCKALREADY[] = "Record is locked by another user";
inline constexpr char ZKERRBUSYINDEXING[] = "Table is busy building an index";
inline constexpr char ZKERRBUSYCOPYING[] = "Table is busy copying";
inline constexpr char ZKERRFILTEREXPRESSION[] = "Filter expression must return boolean result";
inline constexpr char ZKERRNOTBROWSING[] = "Dataset is not in browse mode";  // not raised
inline constexpr char ZKERRNOTEDITING[] = "Dataset not in edit or insert mode";
inline constexpr char ZKERRDATASETREADONLY[] = "Cannot modify a read-only dataset";  // not raised
inline constexpr char ZKERRRELATIONINDEX[] = "Master/Detail relation failed, no index open for %s";
inline constexpr char ZKERRRELATIONFIELDS[] =
    "Master/Detail relation failed, field missmatch for %s";
inline constexpr char ZKERRALIASASSIGNED[] = "Alias %s already assigned";
inline constexpr char ZKERRINVALIDFILEOBJECT[] =
    "File object class is invalid or nil";                                            // not raised
inline constexpr char ZKERRPATHNOTFOUND[] = "Path %s not found";                      // not raised
inline constexpr char ZKERRACCESSDENIED[] = "File %s access denied";                  // not raised
inline constexpr char ZKERRLOCKVIOLATED[] = "File %s lock violated";                  // not raised
inline constexpr char ZKERRFILEALREADYOPEN[] = "File %s is open by another process";  // not raised
inline constexpr char ZKERRGETFILESIZE[] = "Error getting FileSize for file %s";
inline constexpr char ZKERRFLUSHFAILED[] = "Error on Flush for file %s";
inline constexpr char ZKERRLOCKACTIVE[] = "Another lock active on file %s";
inline constexpr char ZKERRLOCKFAILED[] = "Can not Lock file %s";
inline constexpr char ZKERRSEEKFAILED[] = "Error in FileSeek of file %s at block %d";  // not raised
inline constexpr char ZKERRNOSUCHFILE[] = "File %s could not be found";
inline constexpr char ZKERRREADFAILED[] = "Error on Read of file %s";
inline constexpr char ZKERRREADFAILEDEX[] = "Error on Read of file %s at block %d";  // not raised
inline constexpr char ZKERRCLOSEFAILED[] = "Error in Close of file %s";
inline constexpr char ZKERRRENAMEFAILED[] = "Error on Rename of file %s";
inline constexpr char ZKERRRESETFAILED[] = "Access denied to file %s";
inline constexpr char ZKERRREWRITEFAILED[] = "Could not create file %s";
inline constexpr char ZKERRNOFULLACCESS[] = "%s requires full access to file %s";
inline constexpr char ZKERRTRUNCATEFAILED[] = "Error in Truncate of file %s";
inline constexpr char ZKERRUNLOCKFAILED[] = "Error in Unlock of file %s";
inline constexpr char ZKERRWRITEFAILED[] = "Error writing to %s";                // not raised
inline constexpr char ZKERRWRITEFAILEDEX[] = "Error writing to %s at block %d";  // not raised
inline constexpr char ZKERRNOSUCHFUNCTION[] = "There is no function for %s";
inline constexpr char ZKERRARGVALUENEEDED[] = "%s needed for Argument %d of %s";
inline constexpr char ZKERRARGRANGE[] = "Argument for %s must be %s";
inline constexpr char ZKERRMISSINGSIDE[] = "Target value missing for %s operation";
inline constexpr char ZKERROPCONFLICT[] = "The two sides of an operation do not match";
inline constexpr char ZKERRARGINVALID[] = "A %s value is required but invalid";
inline constexpr char ZKERRARGEMPTY[] = "A value is required for %s";
inline constexpr char ZKERRARGNOTSAME[] = "All arguments for %s must be of the same type";
inline constexpr char ZKERRFIELDINVALID[] = "Field/variable %s is unknown";
inline constexpr char ZKERRCONSTRUCTBAD[] = "Expression cannot be evaluated";
inline constexpr char ZKERRNOENDPAREND[] = "Missing closing parentheses";
inline constexpr char ZKERRNOENDPERIOD[] = "Missing closing period";
inline constexpr char ZKERRNOENDQUOTE[] = "Missing closing \"%s\" on literal";
inline constexpr char ZKERRNOTRUEFALSE[] = "Expecting \".T.\" or \".F.\"";
inline constexpr char ZKERRSYNTAX[] = "Syntax Error in expression \"%s\"";
inline constexpr char ZKERRBADENDPAREND[] = "Unexpected closing parentheses found";  // not raised
inline constexpr char ZKERRVARIANTAPPEND[] = "Variant type is not valid for append";
inline constexpr char ZKERRVARIANTTYPES[] = "Variant types mismatch for compare";
inline constexpr char ZKERRVARIANTSORT[] = "Variant type cannot be sorted";
inline constexpr char ZKERRSORTLENGTH[] = "Sort key length must be 1-%d bytes, is %d";
inline constexpr char ZKERRSORTBEGUN[] = "Cannot add sort keys after beginning retrieval";
inline constexpr char ZKERRCOLLECTIONINDEX[] = "Collection index out of range";  // not raised
inline constexpr char ZKERRFIELDDATA[] = "Field data is incorrect for %s";       // not raised
inline constexpr char ZKERRFIELDNUMBER[] = "Invalid numeric value in field %s";
inline constexpr char ZKERRNUMBERTOOBIG[] = "numeric value too big in field %s";
inline constexpr char ZKERRFIELDDATE[] = "Invalid date in field %s";
inline constexpr char ZKERRFIELDNAME[] = "There is no field name %s";
inline constexpr char ZKERRFIELDINPUT[] = "Invalid %s value for field %s";
inline constexpr char ZKERRFIELDPOSITION[] = "Invalid field number %s in %s";  // not raised
inline constexpr char ZKERRFIELDTYPE[] = "Field %s is the incorrect type";
inline constexpr char ZKERRFIELDTYPEUNKNOWN[] = "FieldType for field %s is unknown";
inline constexpr char ZKERRBADMEMORECORD[] = "Memo record is bad in %s";
inline constexpr char ZKERRDBFRECORDNO[] = "Record number %d is not in table %s";
inline constexpr char ZKERRDBFHEADER[] = "Table Header for %s is invalid";
inline constexpr char ZKERRINDEXKEYSYNC[] =
    "Cannot find key in %s to match current record";                          // not raised
inline constexpr char ZKERRINDEXOPEN[] = "Index file %s had errors on open";  // not raised
inline constexpr char ZKERRINDEXCORRUPTED[] = "Index file %s is corrupted";
inline constexpr char ZKERRINDEXTAGMISSING[] = "Cannot find index tag %s";
inline constexpr char ZKERRINDEXTAGEMPTY[] = "Tag field is empty";
inline constexpr char ZKERRINDEXLOCKS[] = "Could not lock indexes for Table %s";
inline constexpr char ZKERRINDEXCOLLATE[] = "General collate is invalid for file %s";  // not raised
inline constexpr char ZKERRINDEXFIND[] = "No index is assigned for Find operation";
inline constexpr char ZKERRINDEXKEY[] = "No index key has been created";
inline constexpr char ZKERRUNEXPECTEDPASSWORD[] = "A Password is included for unencrypted file %s";
inline constexpr char ZKERRNOPASSWORD[] = "No Password for encrypted file %s";
inline constexpr char ZKERRBADPASSWORD[] = "Invalid Password for encrypted file ";
// A tag of a compound file (file->TAG) whose key or FOR condition ("key", "FOR
// condition") does not compile, with the parser's message: it cannot be selected, and
// while its file is open no record of the table can be written.
inline constexpr char ZKERRINDEXTAGUNUSABLE[] =
    "Index tag %s cannot be used, its %s does not compile: %s";
inline constexpr char ZKERRINDEXTAGNOTKEPT[] =
    "Records cannot be written while index tag %s cannot be kept current, its %s does not "
    "compile: %s";
// A tag of a compound file collated by a table this engine does not have (file->TAG,
// the collation's name as the tag's header gives it): its keys are weights no seek
// can make, so it is set aside as a tag that does not compile is.
inline constexpr char ZKERRINDEXTAGCOLLATION[] =
    "Index tag %s uses the collation %s, which this engine does not have";
inline constexpr char ZKERRINDEXTAGCOLLATIONNOTKEPT[] =
    "Records cannot be written while index tag %s cannot be kept current, it uses the "
    "collation %s, which this engine does not have";
// A single-tag file whose keys follow another program's national order, not this
// engine's byte order: it cannot be sought in or kept current, but can be rebuilt.
inline constexpr char ZKERRINDEXFOREIGNORDER[] =
    "Index file %s holds keys out of this engine's order, as written under another "
    "collation: REINDEX rebuilds it";
inline constexpr char ZKERRINDEXFOREIGNORDERNOTKEPT[] =
    "Records cannot be written while index file %s holds keys out of this engine's order, "
    "as written under another collation: REINDEX rebuilds it";
// A name that is not on the disk as written, while several files of its folder have it
// in other letter cases (the name, then theirs joined by ", " and " and ").
inline constexpr char ZKERRFILENAMECASE[] =
    "File %s could be any of %s: their names differ only in case";
// A file that is there but of a kind the engine does not read: an index file of an
// extension no format has, a table of a dBASE level past the ones read.
inline constexpr char ZKERRINDEXKIND[] = "Index file %s is of a kind that cannot be read";
inline constexpr char ZKERRDBFLEVEL[] = "Table %s is of a level that cannot be read";
// An index file to be built whose extension no format writes.
inline constexpr char ZKERRINDEXKINDBUILD[] = "Index file %s is of a kind that cannot be built";
// An index file (file->TAG) whose header gives its keys another type than its key
// expression does ("text", "number or date" in the file; "text", "number", "date" from
// the key): refused when opened, before any key is read.
inline constexpr char ZKERRINDEXKEYTYPE[] =
    "Index file %s holds %s keys, but its key %s gives %s keys";
// A text key whose length would be 0 (file or file->TAG, the key expression): the
// length of a text key is taken from the current record's value, and a tag of keys
// of no bytes could find nothing.
inline constexpr char ZKERRINDEXKEYEMPTY[] =
    "Index %s cannot be built on %s: the key's length is taken from the current record, "
    "whose value is empty";
// A lock the file system refuses for a cause no other holder gives (an offset it cannot
// place, no locks kept at all), with the file's name and the cause's text: waiting
// cannot change it, so the call ends at once with nothing written (EMorvaneLockRefused).
inline constexpr char ZKERRLOCKREFUSED[] = "The file system refuses the lock on %s: %s";

// Every entry in its given order, for lookups by name and for checking the texts.
struct MessageEntry {
  std::string_view name;
  std::string_view text;
};

inline constexpr MessageEntry kMessageTable[] = {
    {"ZKERRMORVANEERROR", ZKERRMORVANEERROR},
    {"ZKERRMORVANESUBCODE", ZKERRMORVANESUBCODE},
    {"ZKERRTABLEISNIL", ZKERRTABLEISNIL},
    {"ZKERRTABLEISACTIVE", ZKERRTABLEISACTIVE},
    {"ZKERROVERWRITETABLE", ZKERROVERWRITETABLE},
    {"ZKERRINVALIDFIELDLIST", ZKERRINVALIDFIELDLIST},
    {"ZKERRNOTABLENAME", ZKERRNOTABLENAME},
    {"ZKERRCANNOTFINDFILE", ZKERRCANNOTFINDFILE},
    {"ZKERRERRORGETTINGFILE", ZKERRERRORGETTINGFILE},
    {"ZKERRINDEXALREADYOPEN", ZKERRINDEXALREADYOPEN},
    {"ZKERRRECORDOUTOFRANGE", ZKERRRECORDOUTOFRANGE},
    {"ZKERRDELETERECORD", ZKERRDELETERECORD},
    {"ZKERRUNDELETERECORD", ZKERRUNDELETERECORD},
    {"ZKERRINVALIDBOOKMARK", ZKERRINVALIDBOOKMARK},
    {"ZKERRRECORDLOCKALREADY", ZKERRRECORDLOCKALREADY},
    {"ZKERRBUSYINDEXING", ZKERRBUSYINDEXING},
    {"ZKERRBUSYCOPYING", ZKERRBUSYCOPYING},
    {"ZKERRFILTEREXPRESSION", ZKERRFILTEREXPRESSION},
    {"ZKERRNOTBROWSING", ZKERRNOTBROWSING},
    {"ZKERRNOTEDITING", ZKERRNOTEDITING},
    {"ZKERRDATASETREADONLY", ZKERRDATASETREADONLY},
    {"ZKERRRELATIONINDEX", ZKERRRELATIONINDEX},
    {"ZKERRRELATIONFIELDS", ZKERRRELATIONFIELDS},
    {"ZKERRALIASASSIGNED", ZKERRALIASASSIGNED},
    {"ZKERRINVALIDFILEOBJECT", ZKERRINVALIDFILEOBJECT},
    {"ZKERRPATHNOTFOUND", ZKERRPATHNOTFOUND},
    {"ZKERRACCESSDENIED", ZKERRACCESSDENIED},
    {"ZKERRLOCKVIOLATED", ZKERRLOCKVIOLATED},
    {"ZKERRFILEALREADYOPEN", ZKERRFILEALREADYOPEN},
    {"ZKERRGETFILESIZE", ZKERRGETFILESIZE},
    {"ZKERRFLUSHFAILED", ZKERRFLUSHFAILED},
    {"ZKERRLOCKACTIVE", ZKERRLOCKACTIVE},
    {"ZKERRLOCKFAILED", ZKERRLOCKFAILED},
    {"ZKERRSEEKFAILED", ZKERRSEEKFAILED},
    {"ZKERRNOSUCHFILE", ZKERRNOSUCHFILE},
    {"ZKERRREADFAILED", ZKERRREADFAILED},
    {"ZKERRREADFAILEDEX", ZKERRREADFAILEDEX},
    {"ZKERRCLOSEFAILED", ZKERRCLOSEFAILED},
    {"ZKERRRENAMEFAILED", ZKERRRENAMEFAILED},
    {"ZKERRRESETFAILED", ZKERRRESETFAILED},
    {"ZKERRREWRITEFAILED", ZKERRREWRITEFAILED},
    {"ZKERRNOFULLACCESS", ZKERRNOFULLACCESS},
    {"ZKERRTRUNCATEFAILED", ZKERRTRUNCATEFAILED},
    {"ZKERRUNLOCKFAILED", ZKERRUNLOCKFAILED},
    {"ZKERRWRITEFAILED", ZKERRWRITEFAILED},
    {"ZKERRWRITEFAILEDEX", ZKERRWRITEFAILEDEX},
    {"ZKERRNOSUCHFUNCTION", ZKERRNOSUCHFUNCTION},
    {"ZKERRARGVALUENEEDED", ZKERRARGVALUENEEDED},
    {"ZKERRARGRANGE", ZKERRARGRANGE},
    {"ZKERRMISSINGSIDE", ZKERRMISSINGSIDE},
    {"ZKERROPCONFLICT", ZKERROPCONFLICT},
    {"ZKERRARGINVALID", ZKERRARGINVALID},
    {"ZKERRARGEMPTY", ZKERRARGEMPTY},
    {"ZKERRARGNOTSAME", ZKERRARGNOTSAME},
    {"ZKERRFIELDINVALID", ZKERRFIELDINVALID},
    {"ZKERRCONSTRUCTBAD", ZKERRCONSTRUCTBAD},
    {"ZKERRNOENDPAREND", ZKERRNOENDPAREND},
    {"ZKERRNOENDPERIOD", ZKERRNOENDPERIOD},
    {"ZKERRNOENDQUOTE", ZKERRNOENDQUOTE},
    {"ZKERRNOTRUEFALSE", ZKERRNOTRUEFALSE},
    {"ZKERRSYNTAX", ZKERRSYNTAX},
    {"ZKERRBADENDPAREND", ZKERRBADENDPAREND},
    {"ZKERRVARIANTAPPEND", ZKERRVARIANTAPPEND},
    {"ZKERRVARIANTTYPES", ZKERRVARIANTTYPES},
    {"ZKERRVARIANTSORT", ZKERRVARIANTSORT},
    {"ZKERRSORTLENGTH", ZKERRSORTLENGTH},
    {"ZKERRSORTBEGUN", ZKERRSORTBEGUN},
    {"ZKERRCOLLECTIONINDEX", ZKERRCOLLECTIONINDEX},
    {"ZKERRFIELDDATA", ZKERRFIELDDATA},
    {"ZKERRFIELDNUMBER", ZKERRFIELDNUMBER},
    {"ZKERRNUMBERTOOBIG", ZKERRNUMBERTOOBIG},
    {"ZKERRFIELDDATE", ZKERRFIELDDATE},
    {"ZKERRFIELDNAME", ZKERRFIELDNAME},
    {"ZKERRFIELDINPUT", ZKERRFIELDINPUT},
    {"ZKERRFIELDPOSITION", ZKERRFIELDPOSITION},
    {"ZKERRFIELDTYPE", ZKERRFIELDTYPE},
    {"ZKERRFIELDTYPEUNKNOWN", ZKERRFIELDTYPEUNKNOWN},
    {"ZKERRBADMEMORECORD", ZKERRBADMEMORECORD},
    {"ZKERRDBFRECORDNO", ZKERRDBFRECORDNO},
    {"ZKERRDBFHEADER", ZKERRDBFHEADER},
    {"ZKERRINDEXKEYSYNC", ZKERRINDEXKEYSYNC},
    {"ZKERRINDEXOPEN", ZKERRINDEXOPEN},
    {"ZKERRINDEXCORRUPTED", ZKERRINDEXCORRUPTED},
    {"ZKERRINDEXTAGMISSING", ZKERRINDEXTAGMISSING},
    {"ZKERRINDEXTAGEMPTY", ZKERRINDEXTAGEMPTY},
    {"ZKERRINDEXLOCKS", ZKERRINDEXLOCKS},
    {"ZKERRINDEXCOLLATE", ZKERRINDEXCOLLATE},
    {"ZKERRINDEXFIND", ZKERRINDEXFIND},
    {"ZKERRINDEXKEY", ZKERRINDEXKEY},
    {"ZKERRUNEXPECTEDPASSWORD", ZKERRUNEXPECTEDPASSWORD},
    {"ZKERRNOPASSWORD", ZKERRNOPASSWORD},
    {"ZKERRBADPASSWORD", ZKERRBADPASSWORD},
    {"ZKERRINDEXTAGUNUSABLE", ZKERRINDEXTAGUNUSABLE},
    {"ZKERRINDEXTAGNOTKEPT", ZKERRINDEXTAGNOTKEPT},
    {"ZKERRINDEXTAGCOLLATION", ZKERRINDEXTAGCOLLATION},
    {"ZKERRINDEXTAGCOLLATIONNOTKEPT", ZKERRINDEXTAGCOLLATIONNOTKEPT},
    {"ZKERRINDEXFOREIGNORDER", ZKERRINDEXFOREIGNORDER},
    {"ZKERRINDEXFOREIGNORDERNOTKEPT", ZKERRINDEXFOREIGNORDERNOTKEPT},
    {"ZKERRFILENAMECASE", ZKERRFILENAMECASE},
    {"ZKERRINDEXKIND", ZKERRINDEXKIND},
    {"ZKERRDBFLEVEL", ZKERRDBFLEVEL},
    {"ZKERRINDEXKINDBUILD", ZKERRINDEXKINDBUILD},
    {"ZKERRINDEXKEYTYPE", ZKERRINDEXKEYTYPE},
    {"ZKERRINDEXKEYEMPTY", ZKERRINDEXKEYEMPTY},
    {"ZKERRLOCKREFUSED", ZKERRLOCKREFUSED},
};
static_assert(std::size(kMessageTable) == 105);

}  // namespace Morvane6Constants
