// Helpers of the NDX and NTX tests: a table that keeps one index file current as the
// table handler does (the file's TAGUPDATE at every record write), tables written
// from rows, and walks of a tag.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../TableEngineTestSupport.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Globals.h"
#include "tableengine/index/Morvane6Index.h"

namespace indextest {

// A table whose record writes reach one index file, after the write and before the
// record counts as unchanged again.
class IndexedTable : public ZKO_dBaseFld {
 public:
  IndexedTable(const std::string& name, bool shared = false)
      : ZKO_dBaseFld(name, "", true, shared) {}
  bool ZKDBFEVENT(dbFileEvent EVENT, int32_t ACTION) override {
    if (EVENT == dbPostWrite && index) {
      if (index->INDEXLOCK()) {
        struct Unlock {
          ZKO_DiskFile* f;
          ~Unlock() { f->ZKUNLOCK(); }
        } unlock{index->DISKFILE.get()};
        index->TAGUPDATE(ACTION == 0 ? RECNUMBER : ACTION, ACTION == 0);
      }
    }
    return ZKO_dBaseFld::ZKDBFEVENT(EVENT, ACTION);
  }
  // Appends a record of the given field texts (by field order).
  int32_t append(const std::vector<std::string>& values) {
    ZKBLANK();
    for (size_t k = 0; k < values.size(); ++k) ZKFIELDPUTN(static_cast<int32_t>(k + 1), values[k]);
    return ZKAPPEND();
  }
  // Rewrites record n with the given field texts.
  void rewrite(int32_t n, const std::vector<std::string>& values) {
    ZKGETREC(n);
    for (size_t k = 0; k < values.size(); ++k) ZKFIELDPUTN(static_cast<int32_t>(k + 1), values[k]);
    ZKPUTREC(n);
  }

  ZKobjIndexFile* index = nullptr;  // not owned
};

// Writes a dBASE III table of the fields and rows (each row the record text without its
// deletion byte) at PATH.
inline void write_table(const std::string& path, const std::vector<tabletest::FieldSpec>& fields,
                        const std::vector<std::string>& rows) {
  tabletest::write_all(path, tabletest::table_image(3, fields, rows));
}

// Every (key text, record) of a tag from the top.
inline std::vector<std::pair<std::string, int32_t>> walk(ZKobjIndexTag& tag) {
  std::vector<std::pair<std::string, int32_t>> out;
  tag.TAGOPEN(0);
  for (int32_t r = tag.CURKEYINFO->TAG; r != 0; r = tag.KEYREAD(Morvane6Globals::NEXT_RECORD)) {
    out.emplace_back(std::string(tag.CURKEYINFO->bytes()), r);
    if (out.size() > 1000000) break;
  }
  return out;
}

// The records of a tag from the top.
inline std::vector<int32_t> records(ZKobjIndexTag& tag) {
  std::vector<int32_t> out;
  for (const auto& [key, rec] : walk(tag)) out.push_back(rec);
  return out;
}

// Runs CODE and gives the message of the EMorvaneError it raises ("" when none).
template <typename F>
std::string error_of(F&& code) {
  try {
    code();
  } catch (const EMorvaneError& e) {
    return e.what();
  }
  return "";
}

}  // namespace indextest
