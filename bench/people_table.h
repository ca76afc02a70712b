// The people table of the handler, dataset and script benchmarks, and its sqlite3
// copy: NAME C(20), AGE N(3,0), AMOUNT N(10,2), BORN D and OK L. Record i (from 0) holds
// NAME%08d, age i mod 100, amount i / 100, a date walking from 1980, and OK unless i is
// a multiple of 3.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Startup.h"

namespace people_table {

inline const std::vector<std::string> kSchema = {"NAME,C,20,0", "AGE,N,3,0", "AMOUNT,N,10,2",
                                                 "BORN,D,8,0", "OK,L,1,0"};

inline int age_of(int i) { return i % 100; }
inline bool ok_of(int i) { return i % 3 != 0; }
inline std::string name_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "NAME%08d", i);
  return buf;
}

// The five fields of record i as the table stores them, without the deletion mark.
inline void fill_record(char* rec, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "NAME%08d        ", i);
  std::memcpy(rec + 1, buf, 20);
  std::snprintf(buf, sizeof buf, "%3d", age_of(i));
  std::memcpy(rec + 21, buf, 3);
  std::snprintf(buf, sizeof buf, "%10.2f", i / 100.0);
  std::memcpy(rec + 24, buf, 10);
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", 1980 + (i % 40), 1 + (i % 12), 1 + (i % 28));
  std::memcpy(rec + 34, buf, 8);
  rec[42] = ok_of(i) ? 'T' : 'F';
}

// A new table PATH of ROWS records (the engine must be started).
inline void write_table(const std::string& path, int rows) {
  Morvane6DBF::ZKCREATEDBF2(path, '3', &kSchema).reset();
  ZKO_dBaseDBF t(path, "", true, false);
  for (int i = 0; i < rows; ++i) {
    fill_record(t.CURRECORD, i);
    t.ZKAPPEND();
  }
  t.CLOSETABLE();
}

// The table people.dbf of ROWS records in the scratch directory DIR (see
// bench_support::scratch), written on the first call of a program; its path.
inline const std::string& table_in(const std::string& dir, int rows) {
  static std::string path = [&] {
    Morvane6Startup::initialize();
    std::string p = bench_support::scratch(dir) + "/people.dbf";
    write_table(p, rows);
    return p;
  }();
  return path;
}

// A new sqlite3 database DB holding the same ROWS rows in table t.
inline void write_sqlite(const std::string& db, int rows) {
  std::filesystem::remove(db);
  std::string script = db + ".sql";
  bench_support::write_file(
      script,
      "BEGIN;\n"
      "CREATE TABLE t(name TEXT, age INTEGER, amount REAL, born TEXT, ok INTEGER);\n"
      "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " +
          std::to_string(rows - 1) +
          ")\n"
          "INSERT INTO t SELECT printf('NAME%08d', i), i % 100, i / 100.0,\n"
          "  printf('%04d%02d%02d', 1980 + i % 40, 1 + i % 12, 1 + i % 28), i % 3 <> 0 "
          "FROM c;\n"
          "COMMIT;\n");
  if (!bench_support::run_command("sqlite3 " + db + " < " + script))
    std::fprintf(stderr, "sqlite3 failed\n");
}

}  // namespace people_table
