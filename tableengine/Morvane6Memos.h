// Memo files: the variable-length texts that memo fields ('M', and the binary kinds 'B'
// and 'G') keep outside the table. A memo field stores a block number; the memo file
// holds the data at that block. One class per format, all descending ZKobjMemo, which
// descends the file class:
//   ZKobjMemo      dBASE III ".DBT": 512-byte blocks, data ended by two $1A bytes
//   ZKobjMemo4     dBASE IV ".DBT": block header, reusable freed runs in a chain
//   ZKobjFXMemo20  FoxPro ".FPT": big-endian block header, always appends
// The table makes the object that fits its version byte (make_memo_object) and keeps
// it for as long as it is open; field access, copy and the blob stream call MOMEMOREAD,
// MOMEMOWRITE and MOMEMOSIZE.
//
// Everything read from a memo file is checked before it sizes a buffer or a read: a
// block number or a length that reaches past the end of the file, a block that does
// not hold a memo, a block size of 0 or one no writer uses: each raises EMorvaneError
// "Memo record is bad in %s" with the file name. A dBASE IV chain of freed runs that
// leads anywhere but to a freed run is cut there, and the new memo goes to the end.
//
// Writes of a shared memo file run under the memo lock at the table's lock protocol
// offset, and every change of a file header is written back before the lock is
// released, so two programs never hand out the same blocks. Reads take no lock.
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/Morvane6LockBytes.h"

class ZKO_dBaseDBF;

// The 32-byte work record into which block headers, length prefixes and header pieces
// are read. Its views overlay the same bytes, all little-endian as stored by dBASE:
//   DBIV 16-bit at 0, STARTLOC 16-bit at 2, LENMEMO 32-bit at 4   (dBASE IV block)
//   FOX20 32-bit at 0                                              (FoxPro type, raw)
//   NEXTEMTY 32-bit at 0, BLKSEMTY 32-bit at 4                     (dBASE IV free run)
struct ZKRECMEMOHEADER {
  uint8_t BLKARRAY[32] = {};

  uint16_t DBIV() const;
  uint16_t STARTLOC() const;
  uint32_t LENMEMO() const;
  uint32_t FOX20() const;
  uint32_t NEXTEMTY() const;
  uint32_t BLKSEMTY() const;
  void SETDBIV(uint16_t v);
  void SETSTARTLOC(uint16_t v);
  void SETLENMEMO(uint32_t v);
  void SETNEXTEMTY(uint32_t v);
  void SETBLKSEMTY(uint32_t v);
  void clear();
};

// dBASE III memo file, and the base of the other two formats.
//
// dBASE III ".DBT" layout (block n starts at n * 512):
//   block 0   0..3 next free block (LE32); 8..16 the title (base name, at most 8
//             characters, zero-terminated); the rest as the builder wrote it
//   a memo    the data from the first byte of its block, then $1A $1A, in
//             consecutive blocks; its length is the count of bytes before the first
//             $1A (or up to the end of the file when no $1A follows)
//   enciphered table: the data is preceded by its length (LE32) and enciphered
class ZKobjMemo : public ZKO_DiskFile {
 public:
  // Opens the memo file of table FNAME: the extension becomes ".FPT" for versions $30
  // and $F5 and ".DBT" otherwise; when that file is missing, the same name with a
  // lower-case extension, then one in the table's letter case, is tried. AOWNER is the table (not
  // owned; may be nil). Raises "File %s could not be found" (with the upper-case name) or the file
  // class's open errors.
  ZKobjMemo(ZKO_dBaseDBF* AOWNER, std::string_view FNAME, std::string_view APASSWORD,
            bool READWRITE, bool SHARED, uint8_t DBVER);
  // Writes a pending header change (MOFLUSHHEADER); a failure there is reported on
  // standard output, since a destructor cannot raise.
  ~ZKobjMemo() override;

  // Blocks for a new memo of NUMBYTES data bytes; chooses MEMOLOCATION (never blocks
  // a memo uses) and prepares the block header in MEMOHEADER. Called by MOMEMOWRITE
  // with the memo lock held.
  virtual uint32_t MOHUNTAVAILBLOCK(uint32_t NUMBYTES);
  // Gives the memo at block RPT back for reuse (dBASE III: nothing).
  virtual void MOMEMOBLOCKRELEASE(int32_t RPT);
  // Marks the end of the data at PS (dBASE III: $1A $1A; the others nothing).
  virtual void MOMEMOPUTLAST(uint8_t* PS);
  // Takes the stored length of the block header in MEMOHEADER into BL (dBASE III: 0,
  // the length is found by scanning). Raises "Memo record is bad in %s".
  virtual void MOMEMOSETPARAM(int64_t& BL);
  // Writes the header copy back when it was changed.
  virtual void MOFLUSHHEADER();
  // Keeps the protocol and sets the memo lock offsets to the table's.
  virtual void MOSETLOCKPROTOCOL(ZKsetLokProtocol protocol);
  // Renames the file to NEWNAME with this file's extension; dBASE files also get the
  // new title in their header. Returns the rename's result; raises its errors.
  virtual bool MORENAME(std::string_view NEWNAME);

  // Reads the memo at block BLK into BUF: on entry CB is the buffer size, on return
  // the number of bytes delivered. Block 0 gives CB 0 and BUF[0] = 0 (when CB > 0).
  // Raises "Memo record is bad in %s" for a block that holds no memo. BUF's bytes past
  // the ones delivered may be overwritten (up to CB). The block header and the data
  // come in one positioned read where the buffer holds the memo, and the file header
  // is never read: nothing in it but the block size, fixed when the file was made,
  // concerns a memo whose block is known, so a memo another program has just added
  // is read like any other.
  void MOMEMOREAD(void* BUF, int32_t BLK, int32_t& CB);
  // Writes CB bytes of BUF as a new memo in blocks that no memo uses (dBASE III: at the
  // end; dBASE IV: a freed run or the end; FoxPro: the end); stores its block in BLK
  // and returns it. The memo that was at BLK is left as it is: a record on disk may
  // still refer to it (release_memo gives it back once none does). CB 0 writes
  // nothing and sets BLK to 0. Raises "Can not Lock file %s" when the memo lock
  // cannot be had; a plain (not enciphered) dBASE III file refuses data holding the
  // byte $1A, which would end the memo there, before anything is written.
  int32_t MOMEMOWRITE(const void* BUF, int32_t& BLK, int32_t& CB);
  // Gives the memo at BLK back for reuse under the memo lock (dBASE IV; the other
  // formats never reuse blocks). Call it only once no stored record refers to BLK.
  void release_memo(int32_t blk);
  // The memo's data length (0 for block 0).
  int32_t MOMEMOSIZE(int32_t BLK);
  // The memo's length as stored, block header included; loads the block header into
  // MEMOHEADER.
  void MOMEMOSPACEUSED(int32_t BLK, int32_t& CB);
  // Takes the memo lock (the protocol's bytes and Morvane6Memos::kMemoLockByte), trying
  // for the file's access time; raises "Can not Lock file %s" when every try fails, and
  // at once "The file system refuses the lock on %s: %s" for a refusal of the file
  // system's own (no other holder's).
  void MOMEMOLOCK();

  // Writes, truncation and reopening drop what the read-ahead window holds of the range.
  void ZKWRITE(int64_t BLK, const void* DAT, uint32_t LEN) override;
  void ZKTRUNCATE(uint32_t LOC) override;
  void ZKRESET() override;
  void ZKREWRITE() override;

  // Whole-memo conveniences over MOMEMOREAD / MOMEMOWRITE.
  std::string read_memo(int32_t blk);
  // The whole memo at BLK into TEXT (its contents replaced, its storage reused), read
  // straight into TEXT: one positioned read when the memo is no longer than the read
  // guessed from the memo before it (at least one block), else a second read of the
  // rest (formats with a stored length) or further reads of twice the length so far
  // until the end mark (dBASE III).
  void read_memo_into(int32_t blk, std::string& text);
  int32_t write_memo(std::string_view text, int32_t blk);

  ZKO_dBaseDBF* OWNER = nullptr;  // not owned
  uint8_t TYPEMEMO = 0;
  int32_t MEMOLOCATION = 0;
  uint32_t MEMOBLOKSUSED = 0;
  int32_t BYTESPERBLOK = Morvane6Globals::DBASEMEMOSIZE;
  bool MEMOCHANGED = false;  // kept for callers; the memo classes neither set nor read it
  bool MEMOHEADERDIRTY = false;
  ZKRECMEMOHEADER MEMOHEADER;
  ZKsetLokProtocol DFLOCKSTYLE = ZKsetLokProtocol::Default;
  uint32_t DFDIRTYREADMAX = 0;
  uint32_t DFDIRTYREADLMT = 0;
  uint32_t DFDIRTYREADMIN = 0;
  uint32_t DFDIRTYREADRNG = 0;
  int32_t MOMEMOOFFSET = 0;
  bool ISENCRYPTED = false;
  std::string PASSWORDIN;
  std::string PASSWORDOUT;

 protected:
  // "Memo record is bad in %s" with the file name.
  [[noreturn]] void bad_memo() const;
  // The file size in bytes (the file class's, checked).
  int64_t file_size();
  // Reads exactly LEN bytes at OFFSET or raises bad_memo (a header past the end).
  void read_exact(int64_t offset, void* dat, uint32_t len);
  // The byte offset of block BLK after checking that the block starts inside the file.
  int64_t block_offset(int32_t blk);

  // Where a read puts the memo's data: the caller's buffer of fixed room, or a text that
  // grows.
  struct MemoSink {
    uint8_t* data;
    int64_t room;
    std::string* text;  // not owned; nil for a fixed buffer
    // Makes room for N bytes in a text (a fixed buffer keeps its room).
    void grow(int64_t n);
  };
  // The bytes in front of the data: the block header, or the length prefix of an
  // enciphered dBASE III memo; 0 when the length is found by the end mark.
  uint32_t prefix_bytes() const;
  // Reads the memo at BLK (above 0) into OUT, FIRST bytes (at most OUT's room) in the
  // first read; the data length delivered: the memo's, cut to the room of a fixed
  // buffer. Raises bad_memo as MOMEMOSPACEUSED does for the same block.
  int64_t fetch_memo(int32_t blk, MemoSink& out, int64_t first);
  // The data length of the block header in MEMOHEADER (or of the length prefix); raises
  // bad_memo for a block that holds no memo.
  int64_t stored_length();
  // The rest of a memo of LEN bytes at OFFSET of which HAVE are in OUT.
  int64_t fetch_rest(int64_t offset, MemoSink& out, int64_t len, int64_t have);
  // The dBASE III read from OFFSET + TOTAL on, ASK bytes first: up to the first $1A or
  // the end of the file.
  int64_t fetch_to_end_mark(int64_t offset, MemoSink& out, int64_t total, int64_t ask);
  // The size of the first read into a growing text: what the last memo needed and half
  // again (at least 512 bytes), whole blocks.
  int64_t first_read_size() const;
  // Whether the read-ahead window holds the K bytes in front of the memo at OFFSET,
  // reading it there first when the memo lies just after the last one read. Files
  // opened for exclusive use only.
  bool window_at(int64_t offset, uint32_t k);
  // The memo at OFFSET from the window (and what lies past it from the file).
  int64_t fetch_from_window(int64_t offset, MemoSink& out, uint32_t k);
  void drop_window();

  // The data length of the last memo read (sizes the next first read).
  int64_t last_length_ = 0;
  // The offset just past the last memo read; -1 before the first.
  int64_t next_offset_ = -1;
  // The read-ahead window: WINDOW_LEN_ bytes of the file from WINDOW_POS_; dropped or
  // mended by every write through this object.
  std::unique_ptr<uint8_t[]> window_;
  int64_t window_pos_ = 0;
  int64_t window_len_ = 0;
  bool window_ends_file_ = false;  // the file ended inside the window when it was read

  // The file header's first 32 bytes as last read (dBASE III next-free upkeep); kept
  // apart from MEMOHEADER so that reading memos never changes it.
  ZKRECMEMOHEADER header_copy_;
  bool header_loaded_ = false;
};

// dBASE IV memo file.
//   header    0..3 first freed run (LE32; a value not below the end-of-file block: no
//             freed run), 4..7 zero after a release, 8..16 title, 20..23 block size
//   a memo    $FF $FF, 16-bit 8, LE32 length including these 8 bytes, then the data
//   freed run first block: next run (LE32), the run's length in blocks (LE32); the
//             chain's last link holds the end-of-file block
class ZKobjMemo4 : public ZKobjMemo {
 public:
  // Reads the block size (32..65536, else "Memo record is bad in %s"); a file shorter
  // than one block is padded to one when opened read-write.
  ZKobjMemo4(ZKO_dBaseDBF* AOWNER, std::string_view FNAME, std::string_view APASSWORD,
             bool READWRITE, bool SHARED, uint8_t DBVER);

  uint32_t MOHUNTAVAILBLOCK(uint32_t NUMBYTES) override;
  void MOMEMOBLOCKRELEASE(int32_t RPT) override;
  void MOMEMOPUTLAST(uint8_t* PS) override;
  void MOMEMOSETPARAM(int64_t& BL) override;

 private:
  // The end-of-file block: the file size in blocks, rounded up.
  uint32_t end_block();
  // Reads the first 8 bytes of block RUN into FREE_RUN and tells whether they can be a
  // freed run of a file of E blocks: not the header, not a block holding a memo, of at
  // least one block, inside the file, overlapping no run in VISITED (to which it is
  // then added). Only the file's read errors raise: a damaged chain is not a damaged memo.
  bool free_run_at(uint32_t run, uint32_t e, std::map<uint32_t, uint32_t>& visited,
                   ZKRECMEMOHEADER& free_run);
};

// FoxPro memo file.
//   header    0..3 next free block (BE32), 6..7 block size (BE16); 512 bytes
//   a memo    type (BE32: 1 text, 0 accepted on reading), length (BE32), the data
class ZKobjFXMemo20 : public ZKobjMemo {
 public:
  // Reads the block size (1..65535; 0 raises "Memo record is bad in %s").
  ZKobjFXMemo20(ZKO_dBaseDBF* AOWNER, std::string_view FNAME, std::string_view APASSWORD,
                bool READWRITE, bool SHARED, uint8_t DBVER);

  uint32_t MOHUNTAVAILBLOCK(uint32_t NUMBYTES) override;
  void MOMEMOPUTLAST(uint8_t* PS) override;
  void MOMEMOSETPARAM(int64_t& BL) override;
  bool MORENAME(std::string_view NEWNAME) override;
};

namespace Morvane6Memos {

inline constexpr int32_t MOHEADERSIZE = 32;

// The memo file's byte of the engine's shared lock bytes (Morvane6LockBytes), held
// with the memo lock under every protocol.
inline constexpr int64_t kMemoLockByte = Morvane6LockBytes::kMemoByte;

// Stores VALUE big-endian in BUFFER[0..3].
void MAKELEFT2RIGHTINT(uint32_t value, uint8_t* buffer);
// Reads a big-endian 32-bit value from BUFFER[0..3].
uint32_t MAKELONGINT(const uint8_t* buffer);

// The memo file name of table FNAME for version DBVER: blanks trimmed, the extension
// replaced by ".FPT" ($30, $F5) or ".DBT"; when no such file exists but one with the
// lower-case extension does, that one, else one in the letter case of the table's
// extension (new_memo_file_name); when none of these exists, the one file whose name
// differs from them only in letter case (Morvane6DiskHandler::find_file_any_case, which
// raises for several), else the first name.
std::string memo_file_name(std::string_view FNAME, uint8_t DBVER);

// The name of a new memo file beside table FNAME: its extension replaced by EXT (".DBT"
// or ".FPT") in the letter case of the table's own extension, letter by letter, so that
// "x.dbf" gets "x.dbt" and "X.DBF" "X.DBT" (readers that look for the memo file in the
// table's letter case find it); upper case when the table has no extension.
std::string new_memo_file_name(std::string_view FNAME, std::string_view EXT);

// The memo object for TABLE's version byte: $83 ZKobjMemo, $8B and $84 ZKobjMemo4, $F5 and $30
// ZKobjFXMemo20 ($30 when the memo flag is set or an M or G field exists); nil for every
// other table. Opened with the table's
// name, read password, access and share mode, given its lock protocol and both
// passwords, and marked enciphered (an empty password leaves bytes as they are).
std::unique_ptr<ZKobjMemo> make_memo_object(ZKO_dBaseDBF& table);

}  // namespace Morvane6Memos
