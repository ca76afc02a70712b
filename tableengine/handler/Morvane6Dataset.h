// The dataset adapter: TMorvaneDataSet offers one DBF table through the class
// library's generic dataset (classlib/DB.h), so that code written against TDataSet
// (the script engine's table commands among it) navigates, reads, edits, appends,
// deletes and recalls records of a real table. It owns one DBFObject, a table handler
// that reads records straight into the dataset's record buffers; field values are
// converted from the record image on request.
//
//   TMorvaneDataSet ds;
//   ds.SETDATABASENAME("/srv/data");   // an alias, a directory or "Default Directory"
//   ds.SETTABLENAME("cust");            // ".dbf" is added at open
//   ds.Open();
//   for (ds.First(); !ds.Eof(); ds.Next()) ... ds.FieldByName("NAME")->AsString() ...
//
// Also here: TMVBlobStream (memo contents through the stream interface), the
// database aliases (ALIASLIST, filled from "/etc/xbase.conf" at start-up) and
// TCreateMorvaneDataSet (creates a table from field lines and opens it).
//
// Record buffer (FRECBUFSIZE bytes, allocated zero-filled):
//   0                 FRECORDSIZE  the DBF record image, deletion byte first
//   FRECORDSIZE       1            a spare byte holding $1A: an append writes the
//                                  end-of-file byte right behind the image it appends
//   FCALCOFS          CalcFieldsSize  calculated fields: flag byte + data each
//   FRECINFOOFS       12           record number, update status, bookmark flag
//   FBOOKMARKOFS      11           bookmark: record number right-aligned in 10, then 0
//
// Errors are EDatabaseError with the texts of the adapter, except those the table
// engine raises itself (EMorvaneError, EMorvaneEncryption, EMorvaneExpression), which
// pass through. One thread uses a dataset at a time; ALIASLIST is process-wide and is
// changed without a lock, so aliases are set up before datasets are used from several
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/DB.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Streams.h"
#include "classlib/StringList.h"
#include "classlib/Variant.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/handler/Morvane6DBHandler.h"

class TMorvaneDataSet;

enum class TzkDBFActivity : uint8_t { aNormal, aIndexing, aCopying };
enum class TzkIntFields : uint8_t { asInteger, asLargeInt, asFloat };
enum class TXBASEDBFType : uint8_t { Clipper, DBase3, DBase4, DBase5, FoxPro };
using TzkLokProtocol = ZKsetLokProtocol;
using TzkSortStatus = ZKsetSortStatus;
using TzkIndexUnique = ZKsetIndexUnique;
// Progress of long table operations: (-1, code, total), (code, n, 0) per record, end.
using TzkStatusReport =
    std::function<void(TMorvaneDataSet* Sender, int32_t stat1, int32_t stat2, int32_t stat3)>;

// The table handler a dataset owns: its callbacks reach the dataset.
class DBFObject : public ZKO_dBHandler {
 public:
  // ATTACH: opens the table as ZKO_dBHandler does. A C++ base constructor cannot
  // reach this class, so LINKTAB takes effect once the table is open.
  DBFObject(std::string_view FNAME, std::string_view APASSWORD, bool READWRITE, bool SHARED,
            TMorvaneDataSet* TTAB);
  void ZKSTATUSUPDATE(int32_t STAT1, int32_t STAT2, int32_t STAT3) override;
  bool ZKTESTFILTER() override;

  TMorvaneDataSet* LINKTAB;  // not owned: the dataset owns this object
};

class TMorvaneDataSet : public TDataSet {
 public:
  TMorvaneDataSet();  // CREATE(AOwner)
  ~TMorvaneDataSet() override;

  // --- properties of the adapter core
  const std::string& DatabaseAlias() const { return FDATABASENAME; }
  const std::string& FileName() const { return FTABLENAME; }
  DBFObject* DBFHANDLE() const { return FDBFHANDLE.get(); }
  bool Exclusive() const { return FEXCLUSIVE; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FREADONLY; }
  void SETREADONLY(bool Value);
  bool UseDeleted() const { return FUSEDELETED; }
  void SETUSEDELETED(bool Value);
  bool AutoFlush() const { return FAUTOFLUSH; }
  void SETAUTOFLUSH(bool Value);
  const std::string& EncryptionKey() const { return FENCRYPTION; }
  void SETENCRYPTED(const std::string& Value);
  TzkLokProtocol LockProtocol() const { return FLOKPROTOCOL; }
  bool ExactCount() const { return FEXACTCOUNT; }
  void SetExactCount(bool Value) { FEXACTCOUNT = Value; }
  int32_t UserID() const { return FUSERID; }
  bool TranslateASCII() const { return FTRANSLATEASCII; }
  void SetTranslateASCII(bool Value) { FTRANSLATEASCII = Value; }
  TzkIntFields LargeIntegerAs() const { return FLARGEINTEGERAS; }
  void SetLargeIntegerAs(TzkIntFields Value);
  bool EXACTDETAIL() const { return FEXACTDETAIL; }
  void SetEXACTDETAIL(bool Value) { FEXACTDETAIL = Value; }
  TzkDBFActivity Activity() const { return FACTIVITY; }
  TIndexDefs& IndexDefs() { return FINDEXDEFS; }
  TzkStatusReport OnStatus;

  std::string GETSCHEMA() const { return FSCHEMA; }
  std::string GETVERSION() const;
  void SETVERSION(const std::string& /*Value*/) {}

  // --- buffers and the table's current-record pointer
  bool GETACTIVERECBUF(char*& RecBuf);
  // Points the table's current record at Buf (nil changes nothing); gives the previous
  // pointer. Nothing changes in dsFilter, where the filter works on the table's buffer.
  char* SETCURRECORD(char* Buf);
  void RESTORECURRECORD();
  // Points the table's current record at BUF, as SETCURRECORD, until the guard it
  // returns ends; then RESTORECURRECORD gives the table its own buffer back. For the
  // named record calls (reads into, writes from a buffer); the field readers take the
  // image itself.
  [[nodiscard]] auto record_on(char* Buf) {
    SETCURRECORD(Buf);
    return ScopeGuard::on_exit([this] { RESTORECURRECORD(); });
  }
  bool CONFIRMEDIT();
  bool ISDELETED();
  void RECALL();
  void DOONFILTER(bool& Accept);
  void DOONSTATUS(int32_t stat1, int32_t stat2, int32_t stat3);
  void ENCRYPTFILE(const std::string& Value);
  void ENCRYPTDBFFILE(const std::string& Value) { ENCRYPTFILE(Value); }
  TStringList& GETINDEXLIST() { return *FINDEXFILES; }
  const std::string& GETINDEXNAME() const { return FINDEXNAME; }

  // --- generic-dataset overrides (public where the framework calls them from outside)
  void CheckActive() override;
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;
  void SetRecNo(int32_t Value) override;
  void SetFiltered(bool Value) override;
  void SetFilterOptions(TFilterOptions Value) override;
  void SetFilterText(const std::string& Value) override;
  TDataSource* GetDataSource() override;
  bool GetFieldData(TField* Field, void* Buffer) override;
  void SetFieldData(TField* Field, const void* Buffer) override;
  bool BookmarkValid(const TBookmark& Bookmark) override;
  int CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
  bool GetCurrentRecord(TRecordBuffer Buffer) override;
  bool IsSequenced() override;
  bool Locate(const std::string& KeyFields, const DB::Values& KeyValues,
              TLocateOptions Options) override;
  DB::Values Lookup(const std::string& KeyFields, const DB::Values& KeyValues,
                    const std::string& ResultFields) override;
  void Post() override;
  int Translate(const char* Src, char* Dest, bool ToOem) override;
  bool GetIsIndexField(TField* Field) override;
  virtual void INTERNALRECALL();

  // --- keys, ranges, master-detail and index files
  bool FIND(const std::string& SS, bool ISEXACT, bool ISNEAR);
  bool FINDKEY(const std::vector<Variant>& KeyValues);
  void FINDNEAREST(const std::vector<Variant>& KeyValues);
  bool FINDTHISRECORD(const std::string& KEY, bool ISEXACT, bool ISNEAR);
  void SETKEY();
  void EDITKEY();
  bool GOTOKEY();
  void GOTONEAREST();
  int32_t HUNTDUPLICATE(const std::string& ST, const std::string& TG);
  void SETRANGE(const std::string& RLO, const std::string& RHI);
  void SETRANGEEX(const std::string& RLO, const std::string& RHI, bool LOIN, bool HIIN,
                  bool PARTIAL);
  std::string GETMASTERKEY();
  void MASTERCHANGED(void* Sender);
  void MASTERDISABLED(void* Sender);
  void CHECKMASTERRANGE();
  std::string GETMASTERFIELDS() const;
  void SETMASTERFIELDS(const std::string& Value);
  void SETDATASOURCE(TDataSource* Value);
  void SETINDEXLIST(const TStringList& Value);
  void DOONINDEXFILESCHANGE(TStringList* Sender);
  void SETINDEXNAME(const std::string& Value);
  void SETTAGTO(const std::string& TAG);
  int32_t SETPRIMARYTAG(const std::string& TAG, bool SAMEREC);
  void INDEX(const std::string& INAME, const std::string& TAG);
  void INDEXFILEINCLUDE(const std::string& INAME);
  void INDEXFILEREMOVE(const std::string& INAME);
  void INDEXTAGREMOVE(const std::string& INAME, const std::string& TAG);
  void INDEXON(const std::string& INAME, const std::string& TAG, const std::string& KEYEXP,
               const std::string& FOREXP, TzkIndexUnique UNIQ, TzkSortStatus ASCND);
  bool MEMORYINDEXADD(const std::string& TAG, const std::string& KEYEXPR,
                      const std::string& FOREXPR, TzkIndexUnique UNIQ, TzkSortStatus ASCND);
  void REINDEX();
  void INDEXISPRODUCTION(bool TF);
  std::string INDEXEXPRESSION(int32_t VALUE);
  std::string INDEXFILTER(int32_t VALUE);
  int32_t INDEXKEYLENGTH(int32_t VALUE);
  bool INDEXUNIQUE(int32_t VALUE);
  bool INDEXASCENDING(int32_t VALUE);
  std::string INDEXFILENAME(int32_t VALUE);
  std::string INDEXTAGNAME(int32_t VALUE);
  std::string INDEXKEYVALUE(int32_t VALUE);
  int32_t INDEXCOUNT();
  std::string INDEXCURRENT();
  int32_t INDEXCURRENTORDER();
  void GETINDEXTAGLIST(TStringList& List);
  void CHECKACTIVESET();
  void SETINDEXDEFS(const TIndexDefs& Value);

  // --- locate, search, maintenance, locks, blobs, tables and aliases
  bool LOCATENEXT(const std::string& KeyFields, const DB::Values& KeyValues, TLocateOptions Options,
                  int32_t RECNUM);
  // The handler's record search (ZKSEARCHDBF) over the records the dataset shows: a
  // record outside its range, tag or filter is never a hit. A hit leaves the dataset on
  // record FROMREC; without one the dataset, FROMREC stay as they were.
  uint16_t SEARCHDBF(const std::string& S, uint16_t& FNUM, int32_t& FROMREC, int32_t TOREC);
  void SETFILTERDATA(const std::string& Text, TFilterOptions Options);
  void PACK();
  void ZAP();
  void FLUSHDBF();
  void COPYTO(const std::string& FILNAME, const std::string& APASSWORD);
  void SORTTO(const std::string& FILNAME, const std::string& APASSWORD, const std::string& FORMLA,
              TzkSortStatus SORTSEQ);
  void COPYSTRUCTURE(const std::string& FILNAME, const std::string& APASSWORD);
  void COPYRECORDTO(TMorvaneDataSet* AREA);
  void RENAMETABLE(const std::string& NEWTABLENAME);
  bool CREATEDBF(const std::string& FNAME, const std::string& APASSWORD, TXBASEDBFType DBFTYPE,
                 const TStringList& SCHEMA);
  // After a table was created at TABLE_FILE (the full name), over an existing one or
  // not: index files left by another table must never open with the new one. When
  // TABLE_FILE is this dataset's table, every index file the dataset lists that exists
  // is rebuilt from the new table (TABLE_PASSWORD opens it); a listed file that cannot
  // be rebuilt for it (a key on a field it lacks, a file that is refused) is removed,
  // and the first such error passes through after the others were handled. Any other
  // production index of TABLE_FILE (its name with .mdx or .cdx, in any letter case) is
  // removed.
  void renew_index_files(const std::string& TABLE_FILE, const std::string& TABLE_PASSWORD);
  bool FLOCK();
  bool RLOCK();
  void UNLOCK();
  void SETLOCKPROTOCOL(TzkLokProtocol LOKPROTOCOL);
  void SETDBFCACHE(bool TF);
  void SETTEMPDIRECTORY(const std::string& Value);
  const std::string& TempDirectory() const { return FTEMPDIR; }
  void ASSIGNUSERID(int32_t ID);
  void RETURNDATETIMEUSER(int32_t& DT, int32_t& TM, int32_t& US);
  int32_t EXTERNALCHANGE();
  uint32_t GETBLOBSIZE(TField* F);
  // Reads the memo of F into BUF, which holds BUFSIZE bytes; gives the bytes read
  // (never more than BUFSIZE).
  int32_t GETBLOB(TField* F, void* BUF, size_t BUFSIZE);
  void SETBLOB(TField* F, const void* BUF, int32_t CB);
  void SETTABLENAME(const std::string& Value);
  void SETDATABASENAME(const std::string& Value);
  std::string CONVERTDATABASENAMEALIAS() const;
  void GETDATABASENAMES(TStringList& List);
  void GETTABLENAMES(TStringList& List);
  void GETINDEXNAMES(TStringList& List);
  void ADDALIAS(const std::string& ALIAS, const std::string& PATH);

 protected:
  void ClearCalcFields(TRecordBuffer Buffer) override;
  void DoAfterInsert() override;
  void DoAfterDelete() override;
  bool GetCanModify() override;
  void InternalCancel() override;
  void InternalEdit() override;
  void InternalRefresh() override;
  void UpdateIndexDefs() override;
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& Buffer) override;
  void GetBookmarkData(TRecordBuffer Buffer, char* Data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override;
  int GetRecordSize() override;
  void InternalAddRecord(TRecordBuffer Buffer, bool Append) override;
  void InternalDelete() override;
  void InternalFirst() override;
  void InternalGotoBookmark(const char* Bookmark) override;
  void InternalHandleException() override {}
  void InternalInitRecord(TRecordBuffer Buffer) override;
  void InternalLast() override;
  void InternalPost() override;
  void InternalSetToRecord(TRecordBuffer Buffer) override;
  void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
  void SetBookmarkData(TRecordBuffer Buffer, const char* Data) override;
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
  void InternalClose() override;
  void InternalOpen() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() override;

  void OPENDBFFILE(bool ReadWrite, bool Shared);
  void INITBUFFERPOINTERS();
  void ADDFIELDDESC(uint16_t FieldNo);

 private:
  friend class TMVBlobStream;
  friend class DBFObject;

  // The record-info block of a buffer.
  int32_t buffer_recno(const char* buffer) const;
  void set_buffer_recno(char* buffer, int32_t n) const;
  TBookmarkFlag buffer_flag(const char* buffer) const;
  void set_buffer_flag(char* buffer, TBookmarkFlag flag) const;
  char* key_work_text(const std::string& text, std::string& work);
  void scroll_resync_after();
  void open_listed_index_files(bool already_open_is_error);
  std::string index_file_path(const std::string& name) const;
  ZKobjIndexTag* tag_by_number(int32_t VALUE);
  // The master key (GETMASTERKEY); WHOLE tells whether the master's fields make the
  // whole key of the detail's tag or only its first part.
  std::string master_key(bool& whole);
  void move_to_record(int32_t n);
  // Marks record n deleted or not (locked around the change on a shared table).
  void mark_record(int32_t n, bool deleted);

  std::string FDATABASENAME;
  std::unique_ptr<DBFObject> FDBFHANDLE;
  bool FBEFOREBOF = false;
  bool FAFTEREOF = false;
  bool FEXCLUSIVE = false;
  uint32_t FRECORDSIZE = 0;
  uint32_t FRECINFOOFS = 0;
  uint32_t FBOOKMARKOFS = 0;
  uint32_t FRECBUFSIZE = 0;
  TIndexDefs FINDEXDEFS;
  std::unique_ptr<TStringList> FINDEXFILES;
  std::string FINDEXNAME;
  bool FREADONLY = false;
  std::string FTABLENAME;
  bool FUSEDELETED = false;
  bool FAUTOFLUSH = false;
  std::string FENCRYPTION;
  bool FUSEDBFCACHE = true;
  TzkLokProtocol FLOKPROTOCOL = TzkLokProtocol::Default;
  bool FEXACTCOUNT = false;
  TzkDBFActivity FACTIVITY = TzkDBFActivity::aNormal;
  std::string FTEMPDIR;
  int32_t FUSERID = 0;
  bool FDOINGEDIT = false;
  bool FTRANSLATEASCII = true;
  std::unique_ptr<TMasterDataLink> FMASTERLINK;
  bool FRENAMING = false;
  bool FUPDATINGINDEXDESC = false;
  std::unique_ptr<char[]> FKEYBUFFER;
  TzkIntFields FLARGEINTEGERAS = TzkIntFields::asLargeInt;
  bool FEXACTDETAIL = false;
  std::string FSCHEMA;

  uint32_t FCALCOFS = 0;           // first byte of the calculated fields (after the spare byte)
  int32_t edit_recno_ = 0;         // the record INTERNALEDIT read and locked
  bool delete_hit_end_ = false;    // the last delete left the last visible record current
  char* lookup_buffer_ = nullptr;  // not owned: the buffer Lookup reads its results from
};

// A memo or binary field's contents through the stream interface, held whole in
// memory: loaded at creation for reading, saved through the table when freed after a
// change while the dataset is in edit or insert state.
class TMVBlobStream : public TStream {
 public:
  // Raises EInvalidCast "Invalid class typecast" when the field's dataset is no
  // TMorvaneDataSet; "Field '%s' cannot be modified" / "Dataset not in edit or insert
  // mode" for writing modes where writing is not allowed.
  TMVBlobStream(TBlobField* FIELD, TBlobStreamMode MODE);
  // Saves a change; a save error is reported on standard error (a destructor cannot
  // raise): Commit first to see it raised.
  ~TMVBlobStream() override;
  int64_t Read(void* BUFFER, int64_t COUNT) override;
  int64_t Write(const void* BUFFER, int64_t COUNT) override;
  int64_t Seek(int64_t OFFSET, int ORIGIN) override;
  int64_t Size() override { return FMEMORYSIZE; }
  void READBLOBDATA();
  void TRUNCATE();
  // Saves a pending change now (raising what the memo file raises); once.
  void Commit() override;

 private:
  TBlobField* FFIELD;         // not owned
  TMorvaneDataSet* FDATASET;  // not owned
  char* FBUFFER = nullptr;    // not owned: the dataset's active buffer at creation
  int32_t FFIELDNO = 0;
  bool FMODIFIED = false;
  std::string FMEMORY;         // the contents (the zero byte after them is std::string's)
  bool has_contents_ = false;  // FMEMORY holds contents (nil in the original form)
  int64_t FMEMORYSIZE = 0;
  int64_t FPOSITION = 0;
  bool finished_ = false;
};

// Creates a table from field lines NAME;T;LEN;DEC and opens it in DBFTable.
class TCreateMorvaneDataSet {
 public:
  TCreateMorvaneDataSet();
  TCreateMorvaneDataSet(const TCreateMorvaneDataSet&) = delete;
  TCreateMorvaneDataSet& operator=(const TCreateMorvaneDataSet&) = delete;

  TStringList& CreateFields() { return *FFIELDLIST; }
  void SETFIELDLIST(const TStringList& value) { FFIELDLIST->Assign(value); }
  bool AutoOverwrite() const { return FAUTOOVER; }
  void SetAutoOverwrite(bool Value) { FAUTOOVER = Value; }
  TMorvaneDataSet* DBFTable() const { return FTABLE; }
  void SetDBFTable(TMorvaneDataSet* Value) { FTABLE = Value; }
  TXBASEDBFType DBFType() const { return FTYPE; }
  void SetDBFType(TXBASEDBFType Value) { FTYPE = Value; }

  // True when the table file was created and the dataset opened.
  bool EXECUTE();

 private:
  std::unique_ptr<TStringList> FFIELDLIST;
  bool FAUTOOVER = false;
  TMorvaneDataSet* FTABLE = nullptr;  // not owned
  TXBASEDBFType FTYPE = TXBASEDBFType::Clipper;
};

namespace Morvane6Dataset {

// NAME=DIRECTORY lines, one list for the process.
TStringList& ALIASLIST();
// Replaces ALIASLIST by the "Alias" section of the configuration file (a missing file
// reads as empty).
void LOADCONFIGURATION();
// The configuration file LOADCONFIGURATION reads ("/etc/xbase.conf"); tests point it
// elsewhere before initialize.
void set_configuration_file(std::string path);
const std::string& configuration_file();
// The directory of the running program, with a trailing "/".
std::string program_directory();
void initialize();
void finalize();

int32_t PARSEINT(std::string_view S);

// Whether a file of that name exists (a test of the name only: no descriptor is
// opened, so no lock of this process is touched).
bool file_exists(const std::string& name);
// The file to open for NAME, a table or index file a program names: NAME, or the one
// file of its folder whose name differs from it only in ASCII letter case
// (Morvane6DiskHandler::find_file_any_case). Several such files raise the engine's
// text as a database error.
std::string resolved_name(const std::string& name);

}  // namespace Morvane6Dataset
