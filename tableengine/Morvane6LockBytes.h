// The bytes of shared files that every program of this engine locks beside its lock
// protocol's own, whatever protocol it chose, for each kind of file, and the order they
// are taken in. The protocols put their append, record and memo locks on different
// bytes, so two programs under two of them would append into one record slot, rewrite
// one record or take the same free memo blocks at once, and a live writer of an index
// file could not be told from a dead one across protocols. These bytes are the same
// under every protocol. They lie from 4 GiB on, beyond every byte a protocol or the
// full-file lock uses (the protocols' offsets are 32-bit), so the protocols' bytes stay
// as other programs rely on them, and those programs are bound by the protocols' bytes
// alone. The file system must take locks there (the lock calls of Morvane6System, which
// assert a 64-bit off_t, report one that cannot).
//
//   file   bytes                                 held, with a write lock unless said
//   table  kTableAppendByte                      with every append lock
//   table  table_record_byte(N)                  with the record lock of record N
//   table  kTableAppendByte .. + kTableSpan - 1  with a file or full-file lock
//   memo   kMemoByte                             with the memo lock
//   index  kIndexChangeByte                      while a change of the file's pages runs
//                                                (from before its "needs rebuild" mark is
//                                                set until it is cleared or the file is
//                                                refused); with a read lock while a read
//                                                must keep such changes out
//   every  kShareByte                            with a read lock for as long as the file
//                                                is open shared; a write lock while it is
//                                                rebuilt alone (ZKO_DiskFile::take_sole_use)
//
// Order: a byte of this table is taken after the protocol's own bytes it goes with and
// let go before them; when either is refused, the other is let go again, so a refused
// lock holds nothing. A program waiting for a protocol's bytes so holds none of these,
// and no two programs of this engine can each hold what the other waits for. The
// index change byte goes with the index lock where a change takes both (the change
// cycle runs under the index lock), and alone where a read keeps changes out.
#pragma once

#include <cstdint>

#include "tableengine/Morvane6Globals.h"

namespace Morvane6LockBytes {

// Where the engine's bytes begin in every kind of file.
inline constexpr int64_t kEngineBytesBase = int64_t{1} << 32;
static_assert(kEngineBytesBase > int64_t{0xFFFFFFFF});

// Tables.
inline constexpr int64_t kTableAppendByte = kEngineBytesBase;
inline constexpr int64_t kTableSpan = int64_t{Morvane6Globals::MAXRECNUM} + 2;
constexpr int64_t table_record_byte(int32_t RECNUM) { return kTableAppendByte + 1 + RECNUM; }
static_assert(table_record_byte(Morvane6Globals::MAXRECNUM) < kTableAppendByte + kTableSpan);

// Memo files.
inline constexpr int64_t kMemoByte = kEngineBytesBase;

// Index files.
inline constexpr int64_t kIndexChangeByte = kEngineBytesBase;

// Every file: the share byte lies at 8 GiB, above every other byte of this table.
inline constexpr int64_t kShareByte = int64_t{1} << 33;
static_assert(kTableAppendByte + kTableSpan <= kShareByte);

}  // namespace Morvane6LockBytes
