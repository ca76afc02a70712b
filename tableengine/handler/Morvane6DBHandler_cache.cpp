// The read cache of natural order: one block of whole records read with one positioned
// read, and the hash record, a private copy of the first record of the last block read.
#include <algorithm>
#include <cstring>

#include "tableengine/handler/Morvane6DBHandler.h"

using Morvane6DBHandler::DBFCACHESIZE;

void ZKO_dBHandler::ZKSETDBFCACHE(bool TF) {
  if (!CACHEALLOWED) TF = false;
  if (TF && CACHEREAD) return;
  CACHEREAD = TF;
  if (!TF) {
    CACHEPTR.reset();
    CACHESIZE = 0;
    CACHEFIRST = -1;
    CACHELAST = 0;
    return;
  }
  // Whole records only, and at least one, however long the records are.
  CACHESIZE = std::max(DBFCACHESIZE - DBFCACHESIZE % RECLEN, RECLEN);
  CACHEPTR = std::make_unique<uint8_t[]>(static_cast<size_t>(CACHESIZE));
  CACHEFIRST = -1;
  CACHELAST = 0;
  CACHEHASHREC = -1;
}

void ZKO_dBHandler::ZKSETDBFCACHEALLOWED(bool TF) {
  CACHEALLOWED = TF;
  if (!TF) ZKSETDBFCACHE(false);
}

int64_t ZKO_dBHandler::ZKREAD(int64_t BLK, void* DAT, uint32_t LEN) {
  // Only whole records at record boundaries are served from memory: the header,
  // descriptors and any other read go to the file as asked.
  // Under a record lock of a shared table other programs still change the other
  // records, and every one read then is read as committed; a file lock keeps them out.
  if (!CACHEREAD || !CACHEPTR || BLK < HEADLEN || static_cast<int64_t>(LEN) != RECLEN ||
      (BLK - HEADLEN) % RECLEN != 0 || (DFFILESHRD && LOCKCOUNT() > 0 && !FILEISLOCKED))
    return ZKO_DiskFile::ZKREAD(BLK, DAT, LEN);
  const int64_t rec = (BLK - HEADLEN) / RECLEN;
  if (rec == CACHEHASHREC) {
    std::memcpy(DAT, CACHEHASHBUF.get(), static_cast<size_t>(RECLEN));
    return RECLEN;
  }
  // The last record image of a block is never served from it: reading it refills, so
  // a block always ends on a record the file may still be growing past.
  if (CACHEFIRST < 0 || BLK < CACHEFIRST || BLK >= CACHELAST - RECLEN) {
    int64_t n = ZKO_DiskFile::ZKREAD(BLK, CACHEPTR.get(), static_cast<uint32_t>(CACHESIZE));
    CACHEFIRST = BLK;
    CACHELAST = BLK + std::max<int64_t>(n, 0);
    if (n >= RECLEN) {
      CACHEHASHREC = rec;
      std::memcpy(CACHEHASHBUF.get(), CACHEPTR.get(), static_cast<size_t>(RECLEN));
    }
  }
  // What the block really holds: a truncated last record comes back short, and the
  // table raises its read error instead of taking stale bytes.
  const int64_t held = std::min<int64_t>(CACHELAST - BLK, RECLEN);
  if (held <= 0) return 0;
  std::memcpy(DAT, CACHEPTR.get() + (BLK - CACHEFIRST), static_cast<size_t>(held));
  return held;
}

void ZKO_dBHandler::copy_into_cache(int64_t pos, const uint8_t* dat, int64_t len) {
  const int64_t end = pos + len;
  if (CACHEPTR && CACHEFIRST >= 0) {
    int64_t from = std::max(pos, CACHEFIRST);
    int64_t to = std::min(end, CACHELAST);
    if (from < to)
      std::memcpy(CACHEPTR.get() + (from - CACHEFIRST), dat + (from - pos),
                  static_cast<size_t>(to - from));
  }
  if (CACHEHASHREC >= 0 && CACHEHASHBUF) {
    const int64_t first = static_cast<int64_t>(HEADLEN) + CACHEHASHREC * RECLEN;
    int64_t from = std::max(pos, first);
    int64_t to = std::min(end, first + RECLEN);
    if (from < to)
      std::memcpy(CACHEHASHBUF.get() + (from - first), dat + (from - pos),
                  static_cast<size_t>(to - from));
  }
}

void ZKO_dBHandler::ZKWRITE(int64_t BLK, const void* DAT, uint32_t LEN) {
  ZKO_DiskFile::ZKWRITE(BLK, DAT, LEN);
  // The block is kept even while a tag read has the cache switched off for a moment,
  // so every write keeps it current.
  copy_into_cache(BLK, static_cast<const uint8_t*>(DAT), LEN);
}
