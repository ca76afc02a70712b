/*
 * Implements the helpers every TStream builds on its three virtual primitives, and a memory stream
 * whose bytes sit in one std::string under a 64-bit position that Seek may set anywhere; a read
 * from outside the bytes yields nothing, and a write past them grows the buffer.
 */
#include "classlib/Streams.h"

#include <algorithm>
#include <cstring>

#include "classlib/Exception.h"

int64_t TStream::Size() {
  // Remembers the position, seeks to the end and seeks back, so the caller's position survives the
  // query.
  const int64_t here = Seek(0, soCurrent);
  const int64_t end = Seek(0, soEnd);
  Seek(here, soBeginning);
  return end;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

std::string TStream::read_all() {
  std::string out;
  char chunk[4096];
  for (;;) {
    const int64_t got = Read(chunk, sizeof chunk);
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  return out;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  const int64_t size = Size();
  if (Count <= 0 || position_ < 0 || position_ >= size) return 0;
  const int64_t n = std::min(Count, size - position_);
  std::memcpy(Buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || position_ < 0) return 0;
  const auto end = static_cast<size_t>(position_ + Count);
  // Writing 3 bytes at position 10 into 4 bytes grows the string to 13, and bytes 4..9 become
  // zeros.
  if (end > data_.size()) data_.resize(end, '\0');
  std::memcpy(data_.data() + position_, Buffer, static_cast<size_t>(Count));
  position_ += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, int Origin) {
  switch (Origin) {
    case soBeginning:
      position_ = Offset;
      break;
    case soCurrent:
      position_ += Offset;
      break;
    case soEnd:
      position_ = Size() + Offset;
      break;
    default:
      break;
  }
  return position_;
}
