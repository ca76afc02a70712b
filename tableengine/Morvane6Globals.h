// The table engine's shared vocabulary: record position codes, compare and match
// results, table version bytes, progress-report codes, the order, lock and uniqueness
// enumerations, the raw-buffer pointer types, the progress callback and the engine's
// exception classes, and the engine's settings. Everything here but the settings is a
// compile-time value; the unit has nothing to set up or tear down.
//
// Errors of tables, fields, memos, files, locks, variants and indexes are
// EMorvaneError (a lock the file system refuses, EMorvaneLockRefused, among them);
// password errors of enciphered tables are EMorvaneEncryption, which is
// deliberately not an EMorvaneError, so a handler for table errors does not swallow a
// wrong password. EMorvaneExpression is every error of the expression engine; it is
// declared here, beside its two siblings, so that the expression units and the file
// units share one definition.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>

#include "classlib/Exception.h"

CLASSLIB_EXCEPTION(EMorvaneError, Exception);
// A lock the file system refuses for another cause than a holder's (ZKERRLOCKREFUSED):
// an EMorvaneError, of its own class so that the places that turn a held lock into
// their own refusal ("Could not lock indexes for Table %s") let it pass with its cause.
CLASSLIB_EXCEPTION(EMorvaneLockRefused, EMorvaneError);
CLASSLIB_EXCEPTION(EMorvaneEncryption, Exception);
CLASSLIB_EXCEPTION(EMorvaneExpression, Exception);

// Index and sort order kinds.
enum class ZKsetSortStatus : uint8_t {
  Ascending,
  Descending,
  SortUp,
  SortDown,
  SortDictUp,
  SortDictDown,
  NoSort,
  AscendingGeneral,
  DescendingGeneral
};
static_assert(static_cast<int>(ZKsetSortStatus::DescendingGeneral) == 8);

// Which byte offsets a table and its memo and index files lock.
enum class ZKsetLokProtocol : uint8_t { Default, DB4Lock, ClipLock, FoxLock };
static_assert(static_cast<int>(ZKsetLokProtocol::FoxLock) == 3);

// The lock offsets of a protocol, shared by tables and memo files: MIN starts the
// region of record and file locks, RNG is its length, MAX is the append byte (the memo
// lock's byte under dBASE IV locking, MIN its byte otherwise).
struct ZKLockOffsets {
  uint32_t MIN;
  uint32_t MAX;
  uint32_t RNG;
};
// In the order of ZKsetLokProtocol.
inline constexpr ZKLockOffsets kLockOffsets[] = {
    {0x40000000u, 0x7FFFFFFEu, 0x3FFFFFFFu},  // Default
    {0x40000000u, 0xEFFFFFFFu, 0xB0000000u},  // DB4Lock
    {1000000000u, 1000000000u, 1000000000u},  // ClipLock
    {0x40000000u, 0x7FFFFFFEu, 0x3FFFFFFFu},  // FoxLock
};
static_assert(std::size(kLockOffsets) == static_cast<size_t>(ZKsetLokProtocol::FoxLock) + 1);
constexpr const ZKLockOffsets& lock_offsets(ZKsetLokProtocol protocol) {
  return kLockOffsets[static_cast<size_t>(protocol)];
}

enum class ZKsetIndexUnique : uint8_t { Unique, Duplicates };

// Raw buffers are addressed through plain element pointers; the bounds below are the
// largest sizes the engine addresses through each of them.
using ZKptrByteArray = uint8_t*;     // 0 .. 2147483646
using ZKptrCharArray = char*;        // 0 .. 65519: a record is at most 65520 bytes
using ZKptrWordArray = uint16_t*;    // 0 .. 32759
using ZKptrLongIntArray = int32_t*;  // 0 .. 16379
using ZKptrPointerArray = void**;    // 0 .. 16379

// Progress callback: (STAT1, STAT2, STAT3) carry the STATUS... codes below and the
// counts the reporting operation names.
using CaptureStatus = std::function<void(int32_t STAT1, int32_t STAT2, int32_t STAT3)>;

namespace Morvane6Globals {

inline constexpr int32_t NULL_RECORD = 0;
inline constexpr int32_t NEXT_RECORD = -1;
inline constexpr int32_t PREV_RECORD = -2;
inline constexpr int32_t TOP_RECORD = -3;
inline constexpr int32_t BTTM_RECORD = -4;
inline constexpr int32_t SAME_RECORD = -5;
inline constexpr int32_t BLANK_RECORD = -10;   // declared only; no table class serves it
inline constexpr int32_t EDIT_RECORD = -11;    // declared only
inline constexpr int32_t APPEND_RECORD = -12;  // declared only

inline constexpr int32_t VALUEHIGH = 1;
inline constexpr int32_t VALUELOW = -1;
inline constexpr int32_t VALUEEQUAL = 0;

inline constexpr int32_t MATCHISEXACT = -1;
inline constexpr int32_t MATCHISPARTIAL = 0;
inline constexpr int32_t MATCHISHIGH = 1;

inline constexpr int32_t MAXRECNUM = 2147483647;
inline constexpr int32_t MINRECNUM = 0;
inline constexpr int32_t IGNORERECNUM = -1;

inline constexpr int32_t ZKSQLTYPENA = -1;
inline constexpr int32_t ZKSQLTYPEVARSTD = 16;
inline constexpr int32_t ZKSQLTYPEVARDBF = 17;

inline constexpr int32_t MAXSQLSIZE = 32767;
inline constexpr int32_t MAXSORTSIZE = 240;
inline constexpr int32_t DBASEMEMOSIZE = 512;
inline constexpr int32_t FOXMEMOSIZE = 64;
inline constexpr int32_t AREALIMIT = 40;

inline constexpr uint8_t DB3FILE = 3;
inline constexpr uint8_t DB4FILE = 3;
inline constexpr uint8_t FXPFILE = 3;
inline constexpr uint8_t DB3WITHMEMO = 0x83;
inline constexpr uint8_t DB4WITHMEMO = 0x8B;
// The same table as other tools mark it; read, never written.
inline constexpr uint8_t DB4WITHMEMOALT = 0x84;
inline constexpr uint8_t FXPWITHMEMO = 0xF5;
inline constexpr uint8_t VFP3FILE = 0x30;
inline constexpr uint8_t SPECIALFILE = 4;

inline constexpr char ZK_DBASE_UNDLTCHR = ' ';
inline constexpr char ZK_DBASE_DLTCHR = '*';
inline constexpr char ZKCHRNULL = '\0';

inline constexpr int32_t ZKMSECSINDAY = 86400000;
inline constexpr int32_t ZKTIMESTAMPDIFF = 1721425;
inline constexpr int32_t DBASEJUL19800101 = 2444240;

inline constexpr int32_t STATUSSTART = -1;
inline constexpr int32_t STATUSSTOP = 0;
inline constexpr int32_t STATUSINDEXTO = 1;
inline constexpr int32_t STATUSINDEXWR = 2;
inline constexpr int32_t STATUSSORT = 5;
inline constexpr int32_t STATUSCOPY = 6;
inline constexpr int32_t STATUSPACK = 11;
inline constexpr int32_t STATUSSEARCH = 21;

// Characters that read as true / false in logical fields and texts.
inline constexpr char LOGICALTRUE[] = "TtYyJj";
inline constexpr char LOGICALFALSE[] = "FfNn";
inline constexpr char EOFMARK = '\x1A';  // after the last record; memo terminator
inline constexpr char ZKFILESEP = '/';
inline constexpr char ZK6_VERSION[] = "Morvane Version 6.98 (12 May 2007)";

// The memory the program's block cache (Morvane6BlockCache) holds for all its open tables
// and index files together: 64 MiB unless set. The program's, not a file's: every file
// open takes its blocks from it. Set it through Morvane6BlockCache::set_budget, which
// lets blocks past a lowered budget go at once; a value stored here directly holds from
// the next block kept. Any thread.
inline constexpr int64_t BLOCKCACHEBUDGETDEFAULT = int64_t{64} << 20;
inline std::atomic<int64_t> block_cache_budget{BLOCKCACHEBUDGETDEFAULT};

}  // namespace Morvane6Globals
