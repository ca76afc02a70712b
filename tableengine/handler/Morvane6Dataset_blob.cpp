// TMVBlobStream: a memo field's contents held whole in memory, loaded at creation and
// saved through the table when the stream is freed after a change.
#include <cstdio>
#include <cstring>

#include "tableengine/handler/Morvane6Dataset.h"

namespace {

TMorvaneDataSet* dataset_of(TBlobField* field) {
  auto* ds = dynamic_cast<TMorvaneDataSet*>(field->DataSet());
  if (!ds) throw EInvalidCast("Invalid class typecast");
  return ds;
}

}  // namespace

TMVBlobStream::TMVBlobStream(TBlobField* FIELD, TBlobStreamMode MODE)
    : FFIELD(FIELD), FDATASET(dataset_of(FIELD)), FFIELDNO(FIELD->FieldNo()) {
  // Without an active record buffer the stream stays empty.
  if (!FDATASET->GETACTIVERECBUF(FBUFFER)) return;
  if (MODE == bmWrite || MODE == bmReadWrite) {
    if (FFIELD->ReadOnly()) DB::DatabaseErrorFmt(DB::kFieldReadOnly, FFIELD->DisplayName());
    if (FDATASET->State() != dsEdit && FDATASET->State() != dsInsert)
      DB::DatabaseError(DB::kNotEditing);
  }
  if (MODE == bmWrite)
    TRUNCATE();
  else
    READBLOBDATA();
}

TMVBlobStream::~TMVBlobStream() {
  try {
    Commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Saving memo field %s: %s\n", FFIELD->FieldName().c_str(), e.what());
  }
}

void TMVBlobStream::READBLOBDATA() {
  DBFObject* t = FDATASET->DBFHANDLE();
  int32_t n = t->memo_size_in(FBUFFER, FFIELDNO);
  if (n > 0) {
    FMEMORY.assign(static_cast<size_t>(n), '\0');
    has_contents_ = true;
    FMEMORYSIZE = n;
    FPOSITION = 0;
    int32_t cb = n;
    t->memo_load_in(FBUFFER, FFIELDNO, FMEMORY.data(), cb);
    if (FFIELD->Transliterate()) FDATASET->Translate(FMEMORY.c_str(), FMEMORY.data(), false);
  }
}

int64_t TMVBlobStream::Read(void* BUFFER, int64_t COUNT) {
  if (!has_contents_ || COUNT <= 0) return 0;
  int64_t n =
      FPOSITION >= FMEMORYSIZE || FPOSITION < 0 ? 0 : std::min(COUNT, FMEMORYSIZE - FPOSITION);
  if (n <= 0) return 0;
  std::memcpy(BUFFER, FMEMORY.data() + FPOSITION, static_cast<size_t>(n));
  FPOSITION += n;
  return n;
}

int64_t TMVBlobStream::Write(const void* BUFFER, int64_t COUNT) {
  if (COUNT <= 0) return 0;
  if (!has_contents_) {
    FPOSITION = std::max<int64_t>(FPOSITION, 0);
    FMEMORY.clear();
    has_contents_ = true;
  }
  // Every write ends the contents at the written part's end; a gap before it is zeros.
  const int64_t end = FPOSITION + COUNT;
  FMEMORY.resize(static_cast<size_t>(end), '\0');
  std::memcpy(FMEMORY.data() + FPOSITION, BUFFER, static_cast<size_t>(COUNT));
  FMEMORYSIZE = end;
  FPOSITION = end;
  FMODIFIED = true;
  // The record counts as changed, so the next move posts a memo-only change.
  if (FDATASET->State() == dsEdit || FDATASET->State() == dsInsert) FFIELD->SetModified(true);
  return COUNT;
}

int64_t TMVBlobStream::Seek(int64_t OFFSET, int ORIGIN) {
  switch (ORIGIN) {
    case soBeginning:
      FPOSITION = OFFSET;
      break;
    case soCurrent:
      FPOSITION += OFFSET;
      break;
    case soEnd:
      FPOSITION = FMEMORYSIZE + OFFSET;
      break;
    default:
      break;
  }
  // A position before the start would let reads and writes reach before the buffer.
  if (FPOSITION < 0) FPOSITION = 0;
  return FPOSITION;
}

void TMVBlobStream::TRUNCATE() {
  FMEMORY.clear();
  has_contents_ = false;
  FMEMORYSIZE = 0;
  FPOSITION = 0;
  FMODIFIED = true;
}

void TMVBlobStream::Commit() {
  if (finished_) return;
  finished_ = true;
  if (!FMODIFIED) return;
  if (FDATASET->State() != dsEdit && FDATASET->State() != dsInsert) return;
  {
    auto on_buffer = FDATASET->record_on(FDATASET->ActiveBuffer());
    int32_t n = has_contents_ ? static_cast<int32_t>(FMEMORYSIZE) : 0;
    if (has_contents_ && FFIELD->Transliterate())
      FDATASET->Translate(FMEMORY.c_str(), FMEMORY.data(), true);
    char empty[4] = {0, 0, 0, 0};
    FDATASET->DBFHANDLE()->ZKMEMOSAVEN(FFIELDNO, has_contents_ ? FMEMORY.data() : empty, n);
  }
  FFIELD->SetModified(true);
  FDATASET->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(FFIELD));
}
