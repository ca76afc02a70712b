// ZKO_dBHandler: the complete table object of the table engine, a table used as a
// cursor. It adds to the field layer (ZKO_dBaseFld) what makes a table browsable:
//   - up to 63 open index files (INDEXSTACK, slots 1 to 63) with at most one active tag
//     (INDEXMASTER); navigation follows that tag, the filter bit set or the physical
//     order, and hides filtered records and, unless USEDELETEDREC is set, deleted ones;
//   - a read cache of whole records for natural order (one positioned read per 32 KiB
//     of records) and the hash record, a private copy of the first record of a block;
//   - every record write runs inside a bracket that locks every open index file in
//     slot order; the new keys of every tag are checked before anything is written,
//     and the tags and the filter bit set are brought up to date afterwards (the
//     dbPostWrite table event);
//   - a filter: a logical expression compiled once and tested once per record into a
//     bit set (FFILTERSET), which navigation then follows and writes keep current (on
//     a table in shared use, which others may change, each record a step lands on is
//     tested instead, the set following);
//   - key ranges on the active tag, an exact count of visible records, and a pool of
//     reusable 256-byte keys for key searches.
//
//   ZKO_dBHandler t("cust.dbf", "", true, true);
//   t.ZKSETDBFCACHE(true);                       // natural order through the cache
//   t.ZKSETFILTEREXPR("AGE > 50", false, false, false);
//   t.ZKSETFILTERACTIVE(true);
//   for (t.ZKGETREC(Morvane6Globals::TOP_RECORD); !t.FILE_EOF; t.ZKSKIP(1)) ...
//
// Errors are EMorvaneError (EMorvaneExpression for filter texts that do not compile)
// with the engine's message texts; each operation that takes index locks releases
// them before its error passes on. A handler, its index files, its memo file and its
// filter are used by one thread at a time.
//
// C++ cannot reach an override from a base constructor or destructor: the constructor
// leaves the cache off (the dataset switches it on when it opens the table), and the
// destructor frees the filter, the index files and the cache before the table closes.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/Variant.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6Tools.h"
#include "tableengine/index/Morvane6Sort.h"

class TzkExpHandler;
class ZKobjIndexFile;
class ZKobjIndexTag;
class ZKobjIndexKeyData;
class ZKobjSortDB;

namespace Morvane6DBHandler {

// Bytes of a cache block before it is cut to whole records.
inline constexpr int32_t DBFCACHESIZE = 32768;
// The extension an index name without one is given.
inline constexpr char INDEXEXT[] = ".ndx";
// Slots of the index stack, numbered 1 to INDEXSLOTS.
inline constexpr int32_t INDEXSLOTS = 63;
// Bytes of a pooled search key, and the most keys the pool keeps.
inline constexpr int32_t POOLKEYSIZE = 256;
inline constexpr size_t POOLKEYSKEPT = 10;
inline constexpr size_t POOLKEYSATSTART = 5;

// The compiled filter tree from CURRENT down as postfix lines ended by CR LF: key
// operands ("~" and the rebuilt text of a field or function call), value operands,
// comparison opcodes and the AND, OR and NOT bytes. OWNERTYPE is the kind of the node
// above (100 at the top). Raises "Expression cannot be evaluated" for arithmetic.
std::string BUILDEXPRSECTIONS(const TzkExpBaseObject* CURRENT, const TzkExpBaseObject* OWNER,
                              int32_t OWNERTYPE);

}  // namespace Morvane6DBHandler

class ZKO_dBHandler : public ZKO_dBaseFld {
 public:
  // Opens the table as ZKO_dBaseFld does (and raises what it raises). No index file
  // is open, the order is natural, there is no filter and the read cache is off.
  ZKO_dBHandler(std::string_view FNAME, std::string_view APASSWORD, bool READWRITE, bool SHARED);
  // Frees the filter, writes the records and header the table holds, closes every
  // index file (their pages and headers are written; a file that names records the
  // table could not write stays marked for a rebuild), frees the cache and the key
  // pool; the table is closed by the base destructor. Prints nothing.
  ~ZKO_dBHandler() override;

  // ---- overrides of the table layers, in the order of the inherited slots

  // The table's positioned read. With the read cache on, whole-record reads at record
  // boundaries are served from the cache block or the hash record; everything else
  // (the header, partial reads) goes to the file. The result is the count of bytes
  // really held: fewer than LEN for a truncated last record, 0 past the end.
  int64_t ZKREAD(int64_t BLK, void* DAT, uint32_t LEN) override;
  // Renames the table, its memo file and every open index file whose name (without
  // directory and extension) equals the table's, in any letter case, to NEWNAME with
  // each file's own extension. Raises "Error on Rename of file %s" before renaming
  // anything when one of the new names exists (a name taken after that check is the
  // file layer's to refuse). True.
  bool ZKRENAME(std::string_view NEWNAME) override;
  // Writes to the file first, then keeps the cache block and the hash record current
  // for the bytes that lie inside them.
  void ZKWRITE(int64_t BLK, const void* DAT, uint32_t LEN) override;
  // Appends CURRECORD with its keys checked first and every index file locked; raises
  // "Could not lock indexes for Table %s" (nothing written) when a lock is refused, and
  // a tag's refusal of the new key before the record or any tag is written. When an
  // index file cannot take the record, the table takes it back (the count as before),
  // the files it reached need a rebuild and the error is raised; ZKPUTREC likewise
  // writes the record as it was stored before.
  //
  // A file open for exclusive use keeps its change open (its "needs rebuild" mark
  // set) to the table's next flush point (ZKFLUSH, ZKLOCKOFF, CLOSETABLE, a rename,
  // closing index files, a rebuild), where the records the table holds and its header
  // are written first: a program killed in between leaves the index refused, not wrong.
  int32_t ZKAPPEND() override;
  // dbPostWrite: the filter bit of the written record and the keys of every tag are
  // brought up to date and RESYNCINDEX tells whether the record left the view;
  // dbFlush: every index file is flushed. The result is the inherited hook's.
  bool ZKDBFEVENT(dbFileEvent EVENT, int32_t ACTION) override;
  // Reads a record by number (positive, read as it is) or by position code
  // (NEXT_RECORD .. SAME_RECORD, following the active tag or filter and hiding
  // refused records). 0 blanks the buffer and sets FILE_EOF; NUMRECS + 1 gives a blank
  // record with FILE_EOF. Other numbers and codes raise "Record number %d is not in
  // table %s". With USEREADLOCKINDEX a refused index lock raises "Could not lock
  // indexes for Table %s" and reads nothing.
  void ZKGETREC(int32_t RECNUM) override;
  // Rewrites record RECNUM like ZKAPPEND appends.
  void ZKPUTREC(int32_t RECNUM) override;
  // The table's protocol, passed on to every open index file.
  void ZKSETLOCKPROTOCOL(ZKsetLokProtocol LOKPROTOCOL) override;
  // True when slot 1 holds an index file.
  bool ZKWITHINDEX() override;

  // ---- operations added by the handler, in slot order

  // Seeks ST in the active tag, skipping hidden records; the result is ZKVFOUND. A
  // miss ends at the bottom with FILE_EOF, or with ZKVFINDNEAR on the next key. With
  // USEREADLOCKINDEX a refused lock raises "Could not lock indexes for Table %s".
  virtual bool ZKFIND(std::string_view ST);
  // The record of key KY in tag ST, 0 when absent, -1 when there is no such tag or the
  // index files could not be locked.
  virtual int32_t ZKHUNTDUPLICATE(std::string_view ST, std::string_view KY);
  // Moves RECCNT visible records forward (positive) or back; 0 reads the current one
  // again. Running off an end leaves the last (first) record of the order current with
  // FILE_EOF (FILE_TOF) set.
  virtual void ZKSKIP(int32_t RECCNT);
  // Whether the current record passes the filter in force (true without one): its bit,
  // or on a table in shared use the expression on the record as read (raising what the
  // expression raises).
  virtual bool ZKTESTFILTER();
  // Locks every open index file in slot order; false (and nothing held) when one is
  // refused after its tries. True without index files. A lock the file system refuses
  // for a cause of its own raises that (EMorvaneLockRefused), nothing held.
  virtual bool ZKLOCKINDEXES();
  // Re-enciphers records, memos, descriptors and index files with APASSWORD (empty:
  // deciphers them). The current password again, or an empty one on a plain table,
  // changes nothing. Raises "SetPassword requires full access to file %s" for a
  // shared table.
  virtual void ZKSETPASSWORD(std::string_view APASSWORD);
  // A work key of POOLKEYSIZE bytes, from the pool or new; the caller owns it until it
  // gives it back.
  virtual std::unique_ptr<ZKobjIndexKeyData> GETKEYFROMPOOL();
  // Clears KEY and keeps it while the pool holds fewer than POOLKEYSKEPT keys;
  // otherwise frees it.
  virtual void RETURNKEYTOPOOL(std::unique_ptr<ZKobjIndexKeyData> KEY);

  // ---- navigation and counts

  // ZKGETREC(SAME_RECORD).
  void ZKREFRESH();
  // NUMRECS, or with EXACT the number of records visible in the current order (the
  // current record is read again afterwards, also when the walk raised).
  int32_t ZKRECORDCOUNT(bool EXACT);

  // ---- index locks

  bool ZKUNLOCKINDEXES();
  bool ZKLOCKACTIVEINDEX();
  bool ZKUNLOCKACTIVEINDEX();

  // ---- read cache

  // Switches the read cache on (an empty block) or off (the block is freed); on is
  // refused while CACHEALLOWED is false. On while on changes nothing.
  void ZKSETDBFCACHE(bool TF);
  // False also switches the cache off.
  void ZKSETDBFCACHEALLOWED(bool TF);

  // ---- ranges on the active tag

  // Limits the active tag to keys from RLO to RHI (an empty bound is open) and reads
  // the first record of the range, blank when the range holds none. False, doing
  // nothing, without an active tag.
  bool ZKSETRANGE(std::string_view RLO, std::string_view RHI, bool LOIN, bool HIIN, bool PARTIAL);
  void ZKRESETRANGE();

  // ---- filters

  // Compiles FILTEXPR (unless REFRESH) and builds the bit set by testing every record
  // that navigation would show without the filter; an empty text removes the filter.
  // The filter comes into force only when it was switched on before
  // (ZKSETFILTERACTIVE) and the whole set was built. Raises the expression engine's
  // errors and "Filter expression must return boolean result"; a build that raises
  // leaves no filter in force and the order, cache and current record as they were.
  // REFRESH with no compiled expression does nothing.
  void ZKSETFILTEREXPR(std::string_view FILTEXPR, bool INSENSITIVE, bool WILDCARDS, bool REFRESH);
  // Switches the filter on or off; it is in force only with a compiled expression and
  // a built bit set.
  void ZKSETFILTERACTIVE(bool VALUE);
  // Builds the bit set again while a filter is in force.
  void ZKREFRESHFILTER();
  // The bit set of the compiled filter answered from the index tags instead of the
  // record scan; false when the tags cannot answer it (the scan then builds the set).
  // Tried only while FOPTIMIZEFILTER is set.
  // Refused (false) for a request to ignore case or match wildcards and for a filter
  // with "$" or "==": the tags would give another set than the scan.
  bool ZKSETFASTFILTEREXPR(std::string_view FILTEXPR, bool INSENSITIVE, bool WILDCARDS);
  // Builds FFILTERSET from the compiled filter's comparisons with the tags: 2 when the
  // set is complete, 0 when the tags cannot answer the filter (the set is then
  // partial). Raises what BUILDEXPRSECTIONS and the value operands raise.
  int32_t ZKSETFASTFILTERPARSE();

  // ---- password

  // Rewrites the memos of the current record enciphered with the memo file's new
  // password; a memo the memo file moves gets its new block in the record.
  void ZKREWRITEMEMORECORD();

  // ---- table operations

  // Writes the header and descriptors with record count 0 as FILNAME (".dbf" put on
  // without an extension), deciphered, and an empty memo file beside it when the
  // table has memos. Raises "Could not create file %s" when FILNAME is the table or
  // its memo file.
  void ZKCOPYSTRUCTURE(std::string_view FILNAME);
  // Copies the visible records of the current order with their memos into the new
  // table FILNAME, enciphered with APASSWORD (none when empty). Raises "CopyFile
  // requires full access to file %s" when the table file lock is refused.
  void ZKCOPYFILE(std::string_view FILNAME, std::string_view APASSWORD);
  // Appends the current record with its memos to TARGET; raises "Field data is
  // incorrect for %s" (nothing appended) when TARGET's record layout differs.
  void ZKCOPYRECORD(ZKO_dBHandler* TARGET);
  // The memos of the record image just copied into DF's current record, written anew
  // into DF's memo file; DF's memo fields get the new blocks.
  void ZKCOPYMEMORECORD(ZKO_dBHandler* DF);
  // Removes the deleted records through a new table, created new under a drawn name,
  // with its memo file and a new file for each open index file, built beside the
  // originals and then swapped in as one set under an intent file
  // (Morvane6DiskHandler::file_set_swap): a failure or a kill at any point leaves the
  // old set or the new one, whole. A filter in force is rebuilt. A failure before the
  // swap removes every new file and leaves the handler's order as it was; a refused
  // move raises "Error on Rename of file %s" with the temporary name, the old set in
  // place and the new one kept under its temporary names.
  void ZKPACK();
  // Removes the deleted records, releasing their memo blocks, without moving anything
  // inside the live files: the kept records keep their memo blocks in a new table
  // whose memo file is a copy with the deleted records' blocks released, swapped in
  // with the rebuilt index files as ZKPACK does. Without deleted records nothing
  // changes.
  void ZKPACKMEMO();
  // Removes every record; the memo file and the indexes are emptied.
  void ZKZAP();
  // Writes the visible records ordered by the key expression FORMLA into the new table
  // FILNAME; only SortUp ascends. Raises "Sort key length must be 1-240 bytes, is %d".
  void ZKSORTFILE(std::string_view FILNAME, std::string_view APASSWORD, std::string_view FORMLA,
                  ZKsetSortStatus SORTSEQ);
  // The two halves of ZKSORTFILE: keys of the visible records into IXCOLL, and the
  // records in key order into the new table FILNAME.
  void ZKLOADTOINDEX(ZKobjSortDB& IXCOLL, std::string_view ZFLD);
  void ZKCOPYFROMINDEX(ZKobjSortDB& IXCOLL, std::string_view FILNAME, std::string_view APASSWORD);

  // ---- index files

  // The index file of slot N (1 to 63), nil when the slot is free or N is outside.
  // Not owned by the caller.
  ZKobjIndexFile* index_slot(int32_t n) const;
  // The highest slot holding a file, 0 when none: loops over the slots end there.
  int32_t slots_in_use() const { return slots_in_use_; }
  // Puts IX into the lowest free slot and gives its number; the handler owns it from
  // then on. -1 when all slots are taken: IX is then closed and freed.
  int32_t ZKINDEXINSERT(std::unique_ptr<ZKobjIndexFile> IX);

  // ---- index files and tags

  // Closes every index file, opens each file named in INAMES (names separated by
  // commas or semicolons outside double quotes) and selects TAG: 0; -1 when a name was
  // already open (the rest not opened, no tag selected); 1 for an empty list.
  int32_t ZKINDEX(std::string_view INAMES, std::string_view TAG);
  // INAME with the table's directory before a bare name and ".ndx" when it has no
  // extension.
  std::string ZKINDEXFILEEXTEND(std::string_view INAME) const;
  // The highest slot whose file is INAME; 0 when none.
  int32_t ZKINDEXFILEISOPEN(std::string_view INAME) const;
  // Opens one index file into the lowest free slot, its class by extension: 0, -1 for
  // an empty or already open name. A name not on the disk as written is found in any
  // letter case (Morvane6DiskHandler::find_file_any_case). Raises "File %s could not be
  // found", "File %s could be any of %s: their names differ only in case", "Index file
  // %s is corrupted", and "Index file %s not opened: 63 index files are open".
  int32_t ZKINDEXROUTE(std::string_view INAME);
  // Closes one file (natural order first when the active tag is its): 0, or 1.
  int32_t ZKINDEXFILEREMOVE(std::string_view INAME);
  // Closes and deletes a file (truncated to 0 bytes when it cannot be deleted): 0, or 1.
  int32_t ZKINDEXFILEKILL(std::string_view INAME);
  // Closes every file; natural order; PRIMARYTAGNAME empty. The records and header the
  // table holds are written first; when that fails the files that name them are closed
  // marked for a rebuild and the table's error is raised. A file that needs a rebuild is
  // closed without a read, and raises nothing for it.
  void ZKINDEXCLEAR();
  // Selects the active tag by name (natural order for an empty name); the slot of its
  // file, 0 for natural order. Raises "Cannot find index tag %s".
  int32_t ZKSETTAGTO(std::string_view TNAME, bool SAMEREC);
  // Tag VALUE counted from 1 over every open file in slot order; nil when none.
  ZKobjIndexTag* ZKINDEXPOINTER(int32_t VALUE) const;
  int32_t ZKINDEXORDER(int32_t VALUE);
  bool ZKINDEXKEYVALUE(int32_t VALUE, TzkVariant& EXPVAR);
  ZKobjIndexTag* ZKINDEXEXPRESSIONFIND(std::string_view VALUE, bool PARTIAL, bool USECONDITIONAL);
  // 0 removed, -1 refused by the file, 1 no such tag.
  int32_t ZKINDEXTAGREMOVE(std::string_view INAME, std::string_view TAG);
  // Builds a new index file or tag from the table; every index file is closed before
  // and stays closed. 0.
  int32_t ZKINDEXTO(std::string_view INAME, std::string_view TAG, std::string_view KEYEXPR,
                    std::string_view FOREXPR, ZKsetIndexUnique UNIQ, ZKsetSortStatus ASCND);
  // Builds an in-memory index and makes its tag active at the top. Raises "Tag field is
  // empty", "No index key has been created".
  bool ZKMEMORYINDEXADD(std::string_view TAG, std::string_view KEYEXPR, std::string_view FOREXPR,
                        ZKsetIndexUnique UNIQ, ZKsetSortStatus ASCND);
  // Rebuilds every open file from the records and header the table has written first;
  // the active tag is selected again at its top.
  void ZKREINDEX();
  // KEYREAD(RECNUM) on the active tag; KEYST its current key as text. The walk moves the
  // tag alone (the current record stays), and goes on from the tag's own entry after
  // another program's change.
  int32_t ZKGETKEY(int32_t RECNUM, std::string& KEYST);
  // The first visible record after RECNUM (0: from the top) whose fields KEYFIELDS
  // (";"-separated) hold KEYVALUES, in the order the scan reads; a tag keyed on exactly
  // the wanted text field only finds that record faster.
  bool ZKLOCATERECORD(std::string_view KEYFIELDS, const std::vector<Variant>& KEYVALUES,
                      bool ISINSENSITIVE, bool ISPARTIAL, int32_t RECNUM);
  // The key EXPRHANDLER gives for a record whose key fields hold KEYVALUES. More values
  // than key fields raise EStringListError "List index out of bounds (%d)", as the
  // key's field list does when read past its end.
  std::string ZKBUILDKEY(const std::vector<Variant>& KEYVALUES, TzkExpHandler* EXPRHANDLER);
  // The record search under SEARCHMODE: the match value, 0 for none.
  uint16_t ZKSEARCHDBF(std::string_view S, uint16_t& FNUM, int32_t& FROMREC, int32_t TOREC);
  double ZKGETINDEXPERCENT(int32_t RECN, bool EXACT);
  void ZKSETINDEXPERCENT(double APCT, bool EXACT);

  // ---- fields, in the order of the table object

  ZKobjIndexTag* INDEXMASTER = nullptr;  // not owned: a tag of one of INDEXSTACK's files
  std::string PRIMARYTAGNAME;
  // Slot n lives at index n - 1. Slots are filled and emptied only through
  // ZKINDEXINSERT, the closing of a file and ZKINDEXCLEAR, which keep slots_in_use_.
  std::array<std::unique_ptr<ZKobjIndexFile>, Morvane6DBHandler::INDEXSLOTS> INDEXSTACK;
  int64_t CACHEFIRST = -1;  // file offset of the block's first byte; -1 = empty
  int64_t CACHELAST = 0;    // one past the block's last byte
  std::unique_ptr<uint8_t[]> CACHEPTR;
  int32_t CACHESIZE = 0;
  bool CACHEREAD = false;
  bool CACHEALLOWED = true;
  int64_t CACHEHASHREC = -1;                // 0-based record held in CACHEHASHBUF; -1 = none
  std::unique_ptr<uint8_t[]> CACHEHASHBUF;  // RECLEN bytes
  bool ZKVFOUND = false;
  bool ZKVFINDNEAR = false;
  bool ZKVRECREAD = false;
  bool RESYNCINDEX = false;
  std::unique_ptr<TzkHugeSet> FFILTERSET;
  std::unique_ptr<TzkExpHandler> FFILTERHNDLR;
  std::string FFILTEREXPR;
  bool FFILTERLIVE = false;
  bool FFILTERON = false;
  bool FOPTIMIZEFILTER = false;
  int32_t ZKFILTERTIME = 0;
  uint16_t SEARCHMODE = 1;
  std::vector<std::unique_ptr<ZKobjIndexKeyData>> FKEYPOOL;

 protected:
  // The inherited read, which every navigation step ends in.
  void read_physical(int32_t recnum) { ZKO_dBaseFld::ZKGETREC(recnum); }
  // The table's held records and header are in the file: the files in exclusive use end
  // their changes (the active tag's path written first).
  void held_writes_done() override;

 private:
  class index_lock_bracket;
  // Counts one move of a walk over the whole table (top to end). In a tag's order a
  // walk of a sound file meets each record once; one that has made more than twice the
  // table's records of moves goes round a damaged file, which is refused with "Index
  // file %s is corrupted". Without a tag the moves follow record numbers and end.
  void bound_walk(int64_t& moves) const;
  // The comparison text of a record search and its match flags.
  struct search_terms {
    std::string text;
    bool ignore_case = false;
    bool prefix = false;
    bool free_start = false;
    bool free_end = true;
    bool question_marks = false;
  };
  int32_t match_field(const std::string& field_text, const search_terms& terms) const;
  void insert_or_refuse(std::unique_ptr<ZKobjIndexFile> file, const std::string& name);
  // Closes the file of SLOT, natural order first (same record) when the active tag is
  // one of its.
  void close_slot(int32_t slot);
  bool locate_matches(const std::vector<std::string>& names, const std::vector<std::string>& wanted,
                      bool insensitive, bool partial);
  bool locate_by_tag(ZKobjIndexTag& tag, const std::vector<std::string>& names,
                     const std::vector<std::string>& wanted, bool insensitive, bool partial,
                     int32_t after);

  // The production index file the table's header announces (its name with ".mdx" or
  // ".cdx", as the disk spells the extension, else in any letter case), open or not,
  // when it exists; "" else. Raises where several files differ only in case.
  std::string production_index_file() const;
  // Gives the closed index file FROM the name of NEWNAME with FROM's extension, through
  // its format (an MDX file keeps its table's name inside); a file that does not open
  // as an index is renamed as it is. Raises when the move is refused.
  void rename_closed_index(const std::string& FROM, std::string_view NEWNAME);
  // ZKCOPYSTRUCTURE's writing into TARGET (expanded, with its extension). With FRESH
  // the table and its memo file are created new (O_EXCL: no link followed, no file
  // replaced): false, with nothing left behind, when either name is taken.
  bool write_structure(const std::string& target, bool fresh);
  // The two packs' shared steps. begin_pack draws the new table's name, lists the whole
  // set (new table, memo file, one new file per index file of the four formats) in
  // SWAP's intent and creates the new table's structure; it returns its name.
  // end_pack rebuilds the index files beside theirs against the new table, swaps the
  // whole set in, reopens the table and puts index objects on the swapped files
  // (memory indexes are rebuilt in place); the active tag noted in STATE is selected
  // again by name.
  struct pack_state;
  std::string begin_pack(Morvane6DiskHandler::file_set_swap& swap);
  void end_pack(Morvane6DiskHandler::file_set_swap& swap, pack_state& state);
  // ZKCOPYFILE into TARGET; its structure is written first unless STRUCTURE_WRITTEN.
  void copy_records(const std::string& target, std::string_view password, bool structure_written);
  // Whether navigation from TOP_RECORD by NEXT_RECORD reads every record in file order
  // and hides only deleted ones and those ZKTESTFILTER refuses: natural order, browse
  // state, no filter set, no read locks of index files.
  bool moves_in_file_order() const;
  // The records a copy appends to its new table, gathered in large blocks.
  class copy_gatherer;
  // The records such a walk shows, read in large blocks straight into GATHERED's: each
  // in turn is the current record as the walk would leave it (CURRECORD points at its
  // image meanwhile), tested as the walk tests it, reported to the status hook (copy
  // progress) and kept. Raises what the walk raises.
  void copy_in_file_order(copy_gatherer& gathered);
  // ZKGETREC steps 3 to 9, inside the read-lock bracket.
  void navigate(int32_t recnum);
  // ZKFIND on the active tag once the locks are settled: the seek, the record it finds
  // and the moves that follow from them.
  bool find_on_master(std::string_view ST);
  // The first set bit of the filter set from FROM on, upward (UP) to LIMIT or
  // downward to 1; 0 when none.
  int64_t filter_scan(int64_t from, int64_t limit, bool up) const;
  // Builds the filter set by the record scan; on error frees it and restores the
  // order, the cache and the current record before the error passes on.
  void build_filter_set();
  // Evaluates the filter on the current record: true for a logical true.
  bool filter_passes();
  // Whether navigation tests the filter on each record a step lands on instead of
  // following the bit set: a table in shared use, which other programs (or other handles
  // of this one) may change under a set built before. The set is then kept as each test
  // finds the record, and only a table open for exclusive use walks by it alone.
  bool filter_tests_records() const { return DFFILESHRD; }
  // Whether the current record passes the filter in force: its bit, or the expression on
  // the record as read where filter_tests_records() (its bit set to match). Raises what
  // the expression raises.
  bool filter_admits_current();
  // filter_admits_current for a record read by number, which raises nothing: a record
  // the expression cannot be evaluated on is outside the view.
  bool filter_admits_read();
  // Checks the new keys of every tag of every open file for the record in CURRECORD,
  // raising what a tag raises for a key it would refuse.
  void check_new_keys();
  // Raises, before anything is written, when an open index file holds a tag that could
  // not be kept current (ZKobjIndexFile::require_tags_kept): for a pack or a zap.
  void require_indexes_kept() const;
  // The index side of a record write: TAGUPDATE of every index file, each in a change
  // cycle of its "needs rebuild" mark. On a failure every file reached needs a rebuild,
  // ON_FAILURE runs and the error passes on.
  void update_indexes(bool ISAPPEND, const std::function<void()>& ON_FAILURE);
  // Raises "Could not lock indexes for Table %s".
  [[noreturn]] void raise_index_locks() const;

  // Before a record write of a table in shared use, whose record (and an append's
  // header) reach the file at once: every shared index file opens its change cycle with
  // its mark written. When one cannot, the others end theirs (nothing changed) and the
  // error passes on.
  void mark_indexes_before_write();
  // Ends the change cycles still open on shared index files once a record write has
  // raised before they took it: cleared when the table agrees with them again
  // (TABLE_AS_BEFORE), else left marked and needing a rebuild.
  void end_untaken_changes(bool TABLE_AS_BEFORE) noexcept;
  // Whether a shared index file has a change cycle open (the record write under way).
  bool reached_shared_file() const;
  // Whether a file in exclusive use has a change open: it names what the table holds.
  bool held_index_changes() const;
  // The table's held records and header written when an index file names them: the
  // error, nil when written (or when no file names them).
  std::exception_ptr write_held_for_indexes();
  // Closes FILE (its tags' pages and headers written), which ends its change; when the
  // table could not write what the file names (TABLE_WRITTEN false) it is marked for a
  // rebuild first, so that its mark stays.
  static void close_index_file(ZKobjIndexFile& file, bool table_written);
  // Copies the written bytes that lie inside the cache block and the hash record.
  void copy_into_cache(int64_t pos, const uint8_t* dat, int64_t len);
  // The cache block and the hash record of a shared table are let go: what is read
  // next comes from the file.
  void shared_reads_stale() override;
  // A navigation call of a shared table, STEP for a move by steps (NEXT_RECORD,
  // PREV_RECORD, a SKIP): anything but a step right after a step lets the cache go
  // first. Calls made inside a SKIP or a seek count as theirs.
  void note_walk(bool STEP);
  // The slots from 1 to the highest one in use: what the loops over every open index
  // file visit, so that a table with few files (or none) does not pass all 63 at each
  // record written.
  std::span<std::unique_ptr<ZKobjIndexFile>> open_slots() {
    return {INDEXSTACK.data(), static_cast<size_t>(slots_in_use_)};
  }
  std::span<const std::unique_ptr<ZKobjIndexFile>> open_slots() const {
    return {INDEXSTACK.data(), static_cast<size_t>(slots_in_use_)};
  }
  // Sets slots_in_use_ after a slot was filled or emptied.
  void note_slots();

  int32_t slots_in_use_ = 0;  // the highest slot holding a file; 0 when none
  bool walk_going_ = false;   // the last navigation call of a shared table left a walk
  bool in_walk_step_ = false;  // inside a SKIP or a seek
};

// The table sorter: keys of CURFILE's records, written in key order into NEWFILE.
class ZKobjSortDB : public TzkSort {
 public:
  using TzkSort::TzkSort;
  // Reads each record of the sorted keys from CURFILE and appends it, with its memos,
  // to NEWFILE; KEYCNT counts them.
  void OUTPUTWORD();

  ZKO_dBHandler* CURFILE = nullptr;  // not owned
  ZKO_dBHandler* NEWFILE = nullptr;  // not owned
  int32_t KEYCNT = 0;
};

// A named value a program sets and filter expressions read, once registered with an
// expression link. It never counts as a table field.
class TzkFilterVariables : public TzkUserDefFieldVar {
 public:
  TzkFilterVariables(std::string_view ANAME, TzkExpResultType ATYPE);
  // EXPRESULT the declared type, BUFVAR a copy of the value.
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;

  const Variant& VALUE() const { return FVALUE; }
  void VALUE(const Variant& v) { FVALUE = v; }
  TzkExpResultType DATATYPE() const { return FTYPE; }
  void DATATYPE(TzkExpResultType t) { FTYPE = t; }

  Variant FVALUE;
  TzkExpResultType FTYPE;
};
