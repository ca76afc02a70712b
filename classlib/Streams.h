// Byte streams of the class library: the abstract TStream with its position and size
// derived from Seek, and TMemoryStream, a growable stream in memory.
//
// The dataset framework hands out blob streams through this interface, so a memo or a
// binary field can be read and written without knowing where its bytes live.
// A stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "classlib/Exception.h"

CLASSLIB_EXCEPTION(EStreamError, Exception);
CLASSLIB_EXCEPTION(EReadError, EStreamError);
CLASSLIB_EXCEPTION(EWriteError, EStreamError);

// Origins of Seek, in the values callers pass as plain numbers.
enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Copies up to Count bytes from the position into Buffer; returns how many.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes Count bytes at the position; returns how many were taken.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position (Origin: soBeginning, soCurrent, soEnd); returns the new one.
  virtual int64_t Seek(int64_t Offset, int Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  // The size as the end position gives it; the position is left where it was.
  virtual int64_t Size();

  // Completes what the stream keeps pending (a stream that saves on destruction saves
  // now, raising what the save raises). The default has nothing pending.
  virtual void Commit() {}

  // Reads exactly Count bytes or raises EReadError "Stream read error".
  void ReadBuffer(void* Buffer, int64_t Count);
  // Writes exactly Count bytes or raises EWriteError "Stream write error".
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Everything from the position to the end, as bytes.
  std::string read_all();
  void write_text(std::string_view text) {
    WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, int Origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  void Clear() {
    data_.clear();
    position_ = 0;
  }
  const std::string& bytes() const { return data_; }

 private:
  std::string data_;
  int64_t position_ = 0;
};
