// One DBF table at the record level (ZKO_dBaseDBF), and the builders that write new
// tables (ZKO_DBFBuild, ZKO_DB4Build, ZKO_DBFoxBuild, ZKCREATEDBF2 and its kin).
//
// ZKO_dBaseDBF opens and checks the header and field descriptors, keeps the current
// record in CURRECORD, reads records by number or position code, rewrites and appends
// records, keeps the header's count, date and update stamp current, takes the record,
// file, full-file and append locks of the four lock protocols (each with the bytes all
// programs of this engine lock beside the protocol's, Morvane6DBF::kTableLockBase), and
// deciphers and enciphers records and descriptors with the caller's password. Subclasses learn of
// reads and writes through ZKDBFEVENT.
//
// The constructor first settles a swap of the table's files that a process left
// unfinished (Morvane6DiskHandler::settle_file_set_swap), then opens the table; since a
// C++ constructor cannot reach an override, the dbTableChange event it sends reaches
// only this class: a subclass that wants it sends it again at the end of its own
// constructor. Close with CLOSETABLE, which may
// raise; the destructor closes too and reports a failure on standard error.
//
// A table opened for exclusive use gathers its appended records in memory (up to 256
// KiB) and defers its header. They reach the file at ZKFLUSH, ZKLOCKOFF, CLOSETABLE,
// a rename, and when the gathered bytes fill 256 KiB or a write elsewhere in the file
// comes; always the records first, so the header on disk never counts a record whose
// bytes are not in the file. A shared table writes each record, then its header, at
// once (under a file lock the header waits for ZKLOCKOFF or ZKUNLOCK).
//
// Lock state: FILEISLOCKED is true exactly while a file lock (ZKFLOCK or
// ZKLOCKFULLFILE) is held; ZKLOCKOFF, ZKUNLOCK and ZKFORCEUNLOCK clear it with the
// last count, and a rename keeps the locks and the state.
//
// DBF file layout (little-endian):
//   0  1 version byte ($03 $04 $30 $83 $84 $8B $F5) 16 4 update stamp
//   1  3 date of the last update (yy mm dd)        20 4 id of the last writer
//   4  4 record count                              24 4 reserved
//   8  2 header length                             28 1 table flags (1 index, 2 memo, 4 dbc)
//  10  2 record length (with the deletion byte)    29 1 language driver
//  12  2 reserved  14 1 transaction  15 1 enciphered (1)   30 2 reserved
//  32 .. descriptors of 32 bytes, ended by $0D (read: $0D or $0A at a descriptor
//        boundary inside the header length); Visual FoxPro: 263 more bytes after the
//        mark when the header length leaves room for them
//  records from the header length on, then $1A.
// Descriptor: 0 name (11, zero-filled), 11 type, 12 offset (4), 16 length, 17 decimals
// (for 'C' the length's high byte), 18 flags, 19 next autoincrement (4), 23 step,
// 24 reserved (2), 26 field number (2), 28 reserved (4).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6LockBytes.h"
#include "tableengine/Morvane6Memos.h"
#include "tableengine/Morvane6Tools.h"

class Variant;
class TzkExpUserLink;
class ZKO_dBaseFld;
class TzklDBFFieldVars;

struct ZKR_DBFHeader {
  uint8_t DBTYPE = 0;
  uint8_t YEAR = 0;
  uint8_t MONTH = 0;
  uint8_t DAY = 0;
  uint32_t RECORDCOUNT = 0;
  uint16_t LOCATION = 0;
  uint16_t RECORDLEN = 0;
  uint16_t RESERVE1 = 0;
  uint8_t TRANINCMPL = 0;
  uint8_t ENCRYPTED = 0;
  int32_t MULTUSEFLG = 0;
  int32_t USERIDLAST = 0;
  uint32_t RESERVE2 = 0;
  uint8_t DBTABLEFLAG = 0;
  uint8_t LANGID = 0;
  uint16_t RESERVE3 = 0;

  static constexpr size_t kSize = 32;
  static ZKR_DBFHeader decode(const uint8_t* p);
  void encode(uint8_t* p) const;
};

struct ZKR_DBFField {
  char DBFIELDNAME[11] = {};
  char DBFIELDTYPE = 0;
  uint32_t DBFIELDOFFSET = 0;
  uint8_t DBFIELDLGTH = 0;
  uint8_t DBFIELDDEC = 0;
  uint8_t DBFIELDFLAG = 0;
  uint32_t AUTOINCNEXT = 0;
  uint8_t AUTOINCSTEP = 0;
  uint16_t RESWORD = 0;
  uint16_t DBFIELDNUM = 0;
  uint32_t DBFILLER = 0;

  static constexpr size_t kSize = 32;
  static ZKR_DBFField decode(const uint8_t* p);
  void encode(uint8_t* p) const;
  // The name up to its first zero byte.
  std::string name() const;
  // The length in bytes: for 'C' the decimals byte is the length's high byte.
  int32_t width() const;
};

enum dbFileStatus : uint8_t { NotUpdated, Updated };
enum dbFileState : uint8_t { dbInactive, dbBrowse, dbEdit, dbAppend, dbIndex, dbCopy };
enum dbFileEvent : uint8_t {
  dbRecordChange,
  dbFieldChange,
  dbTableChange,
  dbRecordWrite,
  dbPreRead,
  dbPreWrite,
  dbPostRead,
  dbPostWrite,
  dbFlush
};
static_assert(dbFlush == 8);

class ZKO_dBaseDBF : public ZKO_DiskFile {
 public:
  // Opens table FNAME (".dbf" put on when it has no extension; a name not on the disk
  // as written is found in any letter case, Morvane6DiskHandler::find_file_any_case).
  // Raises EMorvaneError "File %s could not be found", "File %s could be any of %s:
  // their names differ only in case", "Error on Read of file %s", "Table Header for %s is
  // invalid", "Access denied to file %s"; EMorvaneEncryption "No Password for
  // encrypted file %s" / "A Password is included for unencrypted file %s". An empty
  // APASSWORD means a plain table.
  ZKO_dBaseDBF(std::string_view FNAME, std::string_view APASSWORD, bool READWRITE, bool SHARED);
  ~ZKO_dBaseDBF() override;

  // Writes the gathered records and then a changed header (also under a file lock or
  // in exclusive use), frees the memo object and closes the file. A write that fails
  // raises and leaves the table open with nothing lost: CLOSETABLE may be called again
  // once the cause is mended. Closing a closed table does nothing.
  void CLOSETABLE();

  // Reads a record by number or position code into CURRECORD.
  virtual void ZKGETREC(int32_t RECNUM);
  // Rewrites record RECNUM from CURRECORD. When the buffer holds record RECNUM as read
  // (an edit), the memo runs that the record on disk referred to and no longer does
  // are given back to the memo file (dBASE IV) once the record is written; before
  // that, nothing of the stored record or its memos changes. A buffer from another
  // record (a move or copy) gives nothing back.
  virtual void ZKPUTREC(int32_t RECNUM);
  // Appends CURRECORD as the new last record; returns its number. A shared table's
  // record counts only once the header counting it is written: when that write fails
  // the append raises and the count stays as it was.
  virtual int32_t ZKAPPEND();
  // Appends COUNT record images (IMAGES holds COUNT * RECLEN bytes and one byte more,
  // which this overwrites) with one write, leaving file, counts and current record as
  // COUNT calls of this class's ZKAPPEND with each image in CURRECORD would: each image
  // gets the mark of a record that is not deleted (and is enciphered in place when the
  // table is), the last one is the current record. For a table in exclusive use that
  // takes no record lock on appends, is not flushed after each and whose subclass has
  // nothing to do at a record write (no index, no filter): the events are not sent.
  // Raises as ZKAPPEND does; when one image cannot be taken (the table full) the ones
  // before it are appended first.
  void append_images(char* IMAGES, int32_t COUNT);
  // Whether the last ZKAPPEND or ZKPUTREC raised after its record had reached the
  // table (gathered, for a table in exclusive use), whether the record stayed there or
  // was taken back (take_back_record): posting the same buffer again is no retry.
  bool failed_after_write() const { return failed_after_write_; }
  // Whether the last ZKPUTREC that raised left the table holding the record as stored
  // before: it raised before its write, or its write failed and the record read back
  // is the old one. False when bytes of the new record reached the table, or when
  // what the table holds could not be read.
  bool failed_with_record_as_before() const { return failed_as_before_; }
  // Whether records or a header this object holds have not reached the file yet (a
  // table in exclusive use, or a header deferred by a file lock).
  bool holds_writes() const;
  // Writes them: the gathered records, then the header that counts them. Raises the
  // write error and keeps them held.
  void write_held();
  virtual bool ZKDBFEVENT(dbFileEvent EVENT, int32_t ACTION);
  // Record, file and full-file locks are tried once: false, holding nothing new, when
  // another holder has the protocol's bytes or the engine's bytes for them. The append
  // lock is tried for the file's access time and raises "Can not Lock file %s". A lock
  // the file system refuses for a cause of its own raises at once, holding nothing new:
  // "The file system refuses the lock on %s: %s" (EMorvaneLockRefused).
  virtual bool ZKLOCKAPPEND();
  virtual bool ZKUNLOCKAPPEND();
  virtual bool ZKFLOCK();
  virtual bool ZKLOCKFULLFILE();
  // Releases one count of the lock held; the last count of a file lock writes the
  // deferred header first. A table in exclusive use writes its gathered records and
  // its header here.
  virtual bool ZKLOCKOFF();
  virtual bool ZKRLOCK();
  virtual void ZKSETLOCKPROTOCOL(ZKsetLokProtocol LOKPROTOCOL);
  virtual bool ZKWITHINDEX();
  // The gathered records, fsync, the header, fsync; then the memo file.
  void ZKFLUSH() override;
  // Renames the table and its memo file (which keeps its extension) and keeps both
  // open with their locks; a deferred header is written first. Raises "Error on Rename
  // of file %s" and renames neither when either new name exists.
  bool ZKRENAME(std::string_view NEWNAME) override;
  // Writes a header deferred by a file lock before the file lock's last count goes.
  bool ZKUNLOCK() override;
  void ZKSTATUSUPDATE(int32_t STAT1, int32_t STAT2, int32_t STAT3) override;

  bool ZKLOCKTHEFILE(uint32_t FPOSN, uint32_t FLGTH);
  bool ZKDELFLAG() const;
  void ZKHDRREAD();
  void ZKHDRWRITE(bool FORCE);
  void ZKHDRUPDATE();
  int32_t ZKEXTERNALCHANGE();
  void ZKRETURNDATETIMEUSER(int32_t& DT, int32_t& TM, int32_t& US);
  void ZKASSIGNUSERID(int32_t USR) { ZKVUSERID = USR; }
  // MEMOOBJECT when set; otherwise a new memo file object for this table's version
  // (nil when it has none), which the caller takes over and stores in MEMOOBJECT.
  // Raises "File %s could not be found" when the table's memo file is missing.
  ZKobjMemo* ZKMEMOOBJECT();
  // The byte offset of the current record's lock under the protocol in use; raises
  // "Record request beyond range of table" for one outside the protocol's region or on
  // its append byte.
  int64_t record_lock_offset() const;
  // How many header bytes from offset 32 the table cipher covers: everything before the
  // header's last byte (the plain mark of an unpadded header), less the 263-byte area
  // of a $30 table whose header length has room for it.
  int32_t enciphered_descriptor_bytes() const;

  // The record fields, public as the table handler and the field layer use them.
  ZKR_DBFHeader HEADPROLOG;
  std::string DALIAS;
  dbFileStatus DSTATUS = NotUpdated;
  dbFileState DSTATE = dbInactive;
  int32_t NUMRECS = 0;
  int32_t HEADLEN = 0;
  int32_t RECLEN = 0;
  int32_t NUMFIELDS = 0;
  std::vector<ZKR_DBFField> FIELDS;
  int32_t RECNUMBER = 0;
  char* CURRECORD = nullptr;  // points into CURRECHOLD unless a subclass redirects it
  std::unique_ptr<char[]> CURRECHOLD;
  std::unique_ptr<char[]> ORIGREC;
  int32_t ORIGRECNUMBER = 0;
  std::unique_ptr<uint8_t[]> CURRECENCRYPT;
  std::unique_ptr<uint8_t[]> CURRECCHG;
  bool FILE_EOF = false;
  bool FILE_TOF = true;
  uint8_t FILEVERS = 0;
  uint8_t FILETARGET = 0;
  bool FILEISLOCKED = false;
  bool USEREADLOCKINDEX = false;
  bool LOCKAPPEND4EDIT = false;
  uint8_t INDEXFLAG = 0;
  uint8_t MEMOFLAG = 0;
  uint8_t DBCFLAG = 0;
  int32_t UPDATETIME = 0;
  bool EXTTABLECHG = false;
  bool INTTABLECHG = false;
  bool RECMODIFIED = false;
  bool USEDELETEDREC = true;
  bool ZKVEXACTMATCH = false;
  bool ZKVAUTOFLUSH = false;
  bool ZKVISENCRYPTED = false;
  std::string ZKVPASSWORDIN;
  std::string ZKVPASSWORDOUT;
  std::string ZKVTEMPDIR;
  int32_t ZKVUSERID = 0;
  bool ZKVINDEXSTATE = false;
  bool WITHMEMO = false;
  bool WITHINDEX = false;
  int32_t HDRLOCKED = 0;
  bool USEFILESIZE = false;
  uint32_t DFDIRTYREADLMT = 0;
  uint32_t DFDIRTYREADMIN = 0;
  uint32_t DFDIRTYREADMAX = 0;
  uint32_t DFDIRTYREADRNG = 0;
  ZKsetLokProtocol DFLOCKSTYLE = ZKsetLokProtocol::Default;
  const uint8_t* UPPERTABLE = nullptr;
  const uint8_t* LOWERTABLE = nullptr;
  std::unique_ptr<ZKobjMemo> MEMOOBJECT;
  std::string LASTFIELDQUERIED;
  int32_t LASTFIELDINDEX = -1;

 protected:
  // Deciphers (or enciphers) a record image in place or into out.
  void cipher(const void* in, void* out, const std::string& key, bool write) const;
  // Called at ZKLOCKOFF, CLOSETABLE and ZKRENAME once the records and header this
  // object held have reached the file (ZKFLUSH sends dbFlush instead): a subclass whose
  // other files name those records may now call them consistent. Nothing here.
  virtual void held_writes_done() {}
  // For a subclass's dbPostWrite that cannot take the record just written (files of its
  // own could not follow): the write is undone, a rewrite's record as it was stored
  // before, an append's count as it was (a shared table's header written again), and
  // ZKPUTREC or ZKAPPEND then raises as not done. Raises the write error when the undo
  // cannot be written; the record then stays.
  void take_back_record();
  // Whether a flush or a rename needs the memo object: a field keeps its data in a memo
  // file, or the table's memo file is there (a rename moves it). A table whose version
  // byte allows memos but that has no memo field and no memo file needs none.
  bool memo_object_needed() const;
  // Whether the record write under way was taken back.
  bool record_taken_back() const { return taken_back_; }
  // Called by ZKPUTREC once CURRECORD is on disk; STORED_BEFORE is the record as it
  // was stored before. Nothing here; the field layer gives replaced memos back.
  virtual void record_replaced(const char* STORED_BEFORE) { (void)STORED_BEFORE; }
  // Called on a table in shared use where another program's committed changes must show
  // from now on: a header read (ZKHDRREAD) and every record, file, full-file or append
  // lock taken. A subclass that keeps copies of records lets them go here. Nothing here.
  virtual void shared_reads_stale() {}

 private:
  void open_table(std::string_view password);
  void read_descriptors();
  void read_record_at(int32_t n, char* into);
  // Whether record N reads back as ORIGREC holds it; false when it cannot be read.
  bool record_reads_as_stored(int32_t n) noexcept;
  void set_stamp_now();
  int64_t record_lock_offset_unchecked() const;
  // ZKLOCKTHEFILE(FPOSN, FLGTH) that, when it takes the region afresh on a shared table,
  // also takes the engine's bytes (AT, LEN) of Morvane6DBF::kTableLockBase with it
  // (lock_region_with); false, with neither held, when another holder refuses either;
  // raises as raise_unless_held_elsewhere, neither held, for the file system's refusal.
  bool lock_with_engine_bytes(uint32_t FPOSN, uint32_t FLGTH, int64_t AT, int64_t LEN);

  bool append_locked_ = false;  // ZKLOCKAPPEND took the operating-system locks itself
  bool failed_after_write_ = false;
  bool failed_as_before_ = true;
  // The write take_back_record undoes, while ZKDBFEVENT(dbPostWrite) runs.
  enum class Writing : uint8_t { None, Append, Rewrite };
  Writing writing_ = Writing::None;
  int32_t count_before_ = 0;
  bool taken_back_ = false;
};

// One field of an open ZKO_dBaseFld, kept in its FDBFFIELDLIST: the decoded
// descriptor and the field variable that shows the field's value to expressions.
class TzkDBFFields : public TObject {
 public:
  TzkDBFFields(ZKO_dBaseFld* ADATATABLE, std::string_view AFIELDNAME, char AFIELDTYPE,
               int32_t AFIELDLEN, int32_t AFIELDDEC, int32_t AFIELDNO, int32_t AOFFSET,
               std::unique_ptr<TzklDBFFieldVars> AFIELDVAR);
  ~TzkDBFFields() override;

  const std::string& FIELDNAME() const { return FFIELDNAME; }
  int32_t FIELDLEN() const { return FFIELDLEN; }
  int32_t FIELDDEC() const { return FFIELDDEC; }
  char FIELDTYPE() const { return FFIELDTYPE; }
  int32_t FIELDNO() const { return FFIELDNO; }
  TzklDBFFieldVars* FIELDVAR() const { return FFIELDVAR.get(); }
  // "NAME;T;LEN;DEC" of the raw descriptor bytes.
  std::string FIELDDESCRIPTOR() const;
  virtual void SETVALUE(const Variant& VALUE);  // nothing here
  virtual Variant GETVALUE();                   // Null here

  ZKO_dBaseFld* DATATABLE;
  std::string FFIELDNAME;
  int32_t FFIELDLEN;
  int32_t FFIELDDEC;
  char FFIELDTYPE;
  int32_t FFIELDNO;
  int32_t FFIELDOFFSET;
  std::unique_ptr<TzklDBFFieldVars> FFIELDVAR;
};

// A DBF table with typed access to the fields of the current record, and its own
// expression link: RECNO, DELETED, BOF, EOF, TYPE, LEN, FIELDNO and one field
// variable per field (as NAME and as ALIAS.NAME). Field numbers are 1-based.
// Writes change only CURRECORD (call ZKPUTREC or ZKAPPEND to store it); a write that
// fails leaves the record buffer as it was.
class ZKO_dBaseFld : public ZKO_dBaseDBF {
 public:
  // Opens the table as ZKO_dBaseDBF does; for an enciphered table a record length
  // that the field widths do not add up to raises EMorvaneEncryption "Invalid
  // Password for encrypted file <name>".
  ZKO_dBaseFld(std::string_view FNAME, std::string_view APASSWORD, bool READWRITE, bool SHARED);
  ~ZKO_dBaseFld() override;

  void ZKGETREC(int32_t RECNUM) override;

  virtual ZKR_DBFField* ZKANALYZEFIELD(std::string_view FLDST);
  virtual void ZKBLANK();
  virtual int32_t ZKDATEGET(std::string_view ST);
  virtual int32_t ZKDATEGETN(int32_t N);
  virtual bool ZKDATEPUT(std::string_view ST, int32_t JDTE);
  virtual bool ZKDATEPUTN(int32_t N, int32_t JDTE);
  virtual void ZKDELETEREC();
  virtual std::string ZKFIELDGET(std::string_view FNAM);
  virtual std::string ZKFIELDGETN(int32_t FNUM);
  virtual bool ZKFIELDPUT(std::string_view FNAM, std::string_view ST);
  virtual bool ZKFIELDPUTN(int32_t FNUM, std::string_view ST);
  virtual int32_t ZKFIELDDECIMALS(int32_t I);
  virtual int32_t ZKFIELDLENGTH(int32_t I);
  virtual int32_t ZKFIELDOFFSET(int32_t I);
  virtual std::string ZKFIELDNAME(int32_t I);
  virtual char ZKFIELDTYPE(int32_t I);
  virtual bool ZKLOGICGET(std::string_view ST);
  virtual bool ZKLOGICGETN(int32_t N);
  virtual bool ZKLOGICPUT(std::string_view ST, bool B);
  virtual bool ZKLOGICPUTN(int32_t N, bool B);
  virtual long double ZKNUMBERGET(std::string_view ST);
  virtual long double ZKNUMBERGETN(int32_t N);
  virtual bool ZKNUMBERPUT(std::string_view ST, long double R);
  virtual bool ZKNUMBERPUTN(int32_t N, long double R);
  virtual std::string ZKSTRINGGET(std::string_view FNAM);
  virtual std::string ZKSTRINGGETN(int32_t FNUM);
  virtual bool ZKSTRINGPUT(std::string_view FNAM, std::string_view ST);
  virtual bool ZKSTRINGPUTN(int32_t FNUM, std::string_view ST);
  virtual void ZKUNDELETE();

  // The stored bytes of field FNUM in the current record, and the same without their
  // trailing blanks (the text of a C field), as views into the record buffer: valid
  // until the buffer changes, empty for a number out of range. They copy nothing.
  std::string_view raw_view(int32_t FNUM);
  std::string_view text_view(int32_t FNUM);
  // What ZKSTRINGGETN, ZKNUMBERGETN, ZKDATEGETN, ZKLOGICGETN, ZKFIELDGETN, ZKMEMOSIZEN
  // and ZKMEMOLOADN read of field FNUM, read from IMAGE instead of CURRECORD: any record
  // image of this table (RECLEN bytes), such as a dataset's buffer or a search image.
  // The named methods call these with CURRECORD, which stays where it is.
  std::string string_in(const char* image, int32_t FNUM);
  std::string string_in(const char* image, std::string_view FNAM);  // as ZKSTRINGGET
  long double number_in(const char* image, int32_t FNUM);
  int32_t date_in(const char* image, int32_t FNUM);
  bool logic_in(const char* image, int32_t FNUM);
  std::string field_in(const char* image, int32_t FNUM);
  int32_t memo_size_in(const char* image, int32_t FNUM);
  bool memo_load_in(const char* image, int32_t FNUM, void* BUF, int32_t& CB);
  // The whole memo of memo field FNUM into TEXT (its contents replaced; its storage
  // reused), empty when the field has no memo or the table no memo file. Raises as
  // ZKMEMOLOADN does.
  void memo_text_into(int32_t FNUM, std::string& text);

  bool ZKFIELDLOCATE(const std::vector<ZKR_DBFField>& FDSC, std::string_view ST, int32_t& I) const;
  int32_t ZKFIELDNO(std::string_view ST) const;
  ZKR_DBFField* ZKCHECKFIELD(std::string_view ST, char FTYP);
  std::string ZKFIELDPULL(const ZKR_DBFField& FR, const char* FP) const;
  void ZKFIELDPUSH(const ZKR_DBFField& FR, std::string_view ST, char* FP);

  ZKobjMemo* ZKMEMOFIELDCHECK(int32_t N);
  int32_t ZKMEMOFIELDNUMBER(std::string_view ST);
  int32_t ZKMEMOSIZEN(int32_t FNUM);
  int32_t ZKMEMOSIZE(std::string_view FNAM);
  bool ZKMEMOLOADN(int32_t FNUM, void* BUF, int32_t& CB);
  bool ZKMEMOLOAD(std::string_view FNAM, void* BUF, int32_t& CB);
  // Writes CB bytes of BUF as the memo of field FNUM and puts its block in CURRECORD
  // (0 for an empty text). The text goes to blocks no stored record uses: the stored
  // record and its memo stay as they are until ZKPUTREC writes the record, and an edit
  // given up leaves them untouched (its blocks stay unused). Returns the block.
  int32_t ZKMEMOSAVEN(int32_t FNUM, const void* BUF, int32_t& CB);
  int32_t ZKMEMOSAVE(std::string_view FNAM, const void* BUF, int32_t& CB);

  // Builds a record image in BUFFER (RECLEN + 1 bytes): a blank record whose fields
  // named in the ';'-separated KEYFIELDS take the values of KEYVALUES (one value, or
  // an array of them in the same order). Writes nothing to any file, fires no event
  // and leaves the current record and its change flags alone; memo fields stay blank.
  void ZKSTUFFABUFFER(char* BUFFER, std::string_view KEYFIELDS,
                      const std::vector<Variant>& KEYVALUES);
  void ZKCLEARFLDCHANGED();

  // Whether this is a Visual FoxPro table (version $30): B fields of 8 bytes hold a
  // double there, and G and M fields of 4 bytes a binary block number.
  bool binary_forms() const { return FILEVERS == 0x30; }
  // Whether field F is stored in a binary form: I (4 bytes), T and Y (8 bytes) in every
  // version, by their type letter; the B double and the 4-byte G and M of $30 tables.
  bool binary_field(const ZKR_DBFField& f) const;
  // Whether field F refers to a memo: M, G, and B unless it holds the $30 double.
  bool memo_field(const ZKR_DBFField& f) const;
  // The field object of a name (case and trailing blanks ignored), or nil.
  TzkDBFFields* field_object(std::string_view name) const;

  ZKR_DBFField* FIELDPTR = nullptr;
  bool OEMCHARS = false;
  std::unique_ptr<TzkExpUserLink> DBFEXPLINK;
  std::vector<std::unique_ptr<TzkDBFFields>> FDBFFIELDLIST;

 protected:
  void record_replaced(const char* STORED_BEFORE) override;

 private:
  ZKR_DBFField* field_at(int32_t n);  // nil outside 1 .. NUMFIELDS
  bool vfp_double(const ZKR_DBFField& f) const;
  // The field named NAME when number reads and writes accept its type (B F G I M N T
  // Y); raises "There is no field name %s" or "Field %s is the incorrect type".
  ZKR_DBFField* number_field(std::string_view name);
  void memo_text_into(const char* image, int32_t FNUM, std::string& text);
  std::string memo_text(const char* image, int32_t n);
  // The memo block field n of IMAGE refers to; raises "Memo record is bad in %s"
  // (the memo file's name) for a number no memo file holds.
  int32_t memo_block(const char* image, int32_t n, const ZKobjMemo& memo);
  void put_mark(char mark);
  void blank_buffer();  // the blank image in CURRECORD, no flags or events
};

// The builders of new tables. Items are field descriptors.
class ZKO_DBFBuild : public TzkCollection<ZKR_DBFField> {
 public:
  explicit ZKO_DBFBuild(std::string_view FNAME);
  ~ZKO_DBFBuild() override;

  void FREEITEM(ZKR_DBFField* ITEM) override { delete ITEM; }
  // Writes the table (and its memo file when memo fields were inserted) and leaves
  // the table open for shared use in DFILE; nothing unless GOODTOGO. All or nothing:
  // both files are written under new names in the target directory and then moved
  // into place (replacing an existing table and memo file); any failure raises
  // (mostly "Could not create file %s" with the target's name), removes what this
  // creation made and leaves existing files untouched. A target that is no plain
  // file or that someone holds exclusively is refused so.
  virtual void COMPLETE();
  // Appends one descriptor; an empty S is ignored. The name is upper-cased and cut to
  // 10 characters. Raises EMorvaneError "Field list is invalid" for a field that
  // cannot be stored (bad type, name, length or decimals, a name equal to an earlier
  // one after the cut, too long a record, too many fields); nothing is written then.
  virtual void INSERTFIELD(std::string_view S, char T, int32_t L, int32_t D);
  virtual void WRITEDBF();
  virtual void WRITEDBT();

  // Hands the open table file over to the caller; the builder neither writes again
  // nor closes it.
  std::unique_ptr<ZKO_DiskFile> take_file();

  uint8_t DBTYPENOMO = 3;
  uint8_t DBTYPEMEMO = 0x83;
  std::unique_ptr<ZKO_DiskFile> DFILE;
  std::unique_ptr<ZKO_DiskFile> MFILE;
  ZKR_DBFHeader HEADREC;
  std::string FILENAME;
  bool HASMEMO = false;
  int32_t DBRECLEN = 1;
  std::string DBTITLE;
  bool GOODTOGO = true;

 protected:
  // Stages the memo file named FILENAME with the bytes; COMPLETE moves it into place.
  void write_memo_file(const std::vector<uint8_t>& image);

 private:
  struct staged_file {
    std::string target;  // the name the file gets
    std::string temp;    // where it is written
    // An existing target, held against every open until it is replaced.
    std::unique_ptr<Morvane6DiskHandler::share_hold> hold;
    bool installed = false;
    bool exchanged = false;  // the old target now sits at temp
  };
  // A new, empty file under a fresh name beside TARGET, opened read-write.
  std::unique_ptr<ZKO_DiskFile> stage(const std::string& target);
  void install_staged();
  void discard_staged();

  std::vector<staged_file> staged_;
};

class ZKO_DB4Build : public ZKO_DBFBuild {
 public:
  explicit ZKO_DB4Build(std::string_view FNAME) : ZKO_DBFBuild(FNAME) { DBTYPEMEMO = 0x8B; }
  void WRITEDBT() override;
};

class ZKO_DBFoxBuild : public ZKO_DBFBuild {
 public:
  explicit ZKO_DBFoxBuild(std::string_view FNAME) : ZKO_DBFBuild(FNAME) { DBTYPEMEMO = 0xF5; }
  void WRITEDBT() override;
};

// Field callback of ZKCREATEDBFEX: (FLDNO, S, T, L, D) -> go on.
using dbInsertFieldProc =
    std::function<bool(int32_t FLDNO, std::string& S, char& T, int32_t& L, int32_t& D)>;

namespace Morvane6DBF {

inline constexpr uint8_t EOHMARK = 0x0D;

// The table's bytes of the engine's shared lock bytes (Morvane6LockBytes: the table of
// them for every kind of file, and the order they are taken in).
inline constexpr int64_t kTableLockBase = Morvane6LockBytes::kTableAppendByte;
inline constexpr int64_t kTableLockSpan = Morvane6LockBytes::kTableSpan;
constexpr int64_t table_record_lock_byte(int32_t RECNUM) {
  return Morvane6LockBytes::table_record_byte(RECNUM);
}

// Forwards to Morvane6Encryption::ENCRYPTION.
int32_t DBENCRYPTION(std::string_view KEY, const void* BUFFERIN, void* BUFFEROUT,
                     int32_t READORWRITE, int64_t SIZE);
// The ';'-separated item at the 1-based POS, trimmed of blanks; POS moves past it.
std::string ZKEXTRACTFIELDNAME(std::string_view FIELDS, int32_t& POS);
// Creates table FNAME from lines "NAME,T,LEN,DEC". FTYPE '3'/'C' dBASE III, '4'/'5'
// dBASE IV, 'F' FoxPro. Returns the open table file (the caller owns it), or nil for
// an empty name, no schema or an unknown type. The schema is checked before anything
// is written: a bad line raises (EConvertError for a number that is none,
// EMorvaneError "Field list is invalid" for a field that cannot be stored) and leaves
// any existing file untouched.
std::unique_ptr<ZKO_DiskFile> ZKCREATEDBF2(std::string_view FNAME, char FTYPE,
                                           const std::vector<std::string>* SCHEMA);
std::unique_ptr<ZKO_DiskFile> ZKCREATEDBFEX(std::string_view FNAME, char FTYPE,
                                            const dbInsertFieldProc& FPROC);
// ZKCREATEDBFEX, then closes the new table: true, or false when anything raised.
bool ZKCREATEDBF(std::string_view FNAME, char FTYPE, const dbInsertFieldProc& FPROC);

}  // namespace Morvane6DBF
