// DBF tables beside their peers, each case in the same run as the peer it is compared
// with:
// - appending 1,000,000 records of C(20), N(10,2), D and L fields, beside the sqlite3
//   tool inserting the same rows in one transaction;
// - scanning them with every field read typed through the field layer, at 200,000 and
//   1,000,000 records, beside a plain read of the file's bytes from the page cache, the
//   sqlite3 tool scanning with an aggregate and python3-dbfread reading every record;
// - writing and reading 100,000 memos of 300 bytes in dBASE III DBT and FoxPro FPT
//   files, beside python3-dbf writing and python3-dbfread reading the same; reading
//   with the table open for exclusive use and shared.
// The peers run as whole processes (Debian's /usr/bin/python3 for the Python readers).
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 to
// alternate ours and the peers' runs and get min and median per case.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "classlib/Numbers.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6Startup.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kMemoRows = 100000;
constexpr int kMemoBytes = 300;

std::string scratch() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "qm-dbf-bench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void start_up() { Morvane6Startup::initialize(); }

void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

bool run_command(const std::string& cmd) {
  return std::system((cmd + " > /dev/null").c_str()) == 0;
}

// Record i: NAME%08d, i / 100 with two decimals, a date walking from 1980, T or F.
void fill_record(char* rec, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "NAME%08d        ", i);
  std::memcpy(rec + 1, buf, 20);
  std::snprintf(buf, sizeof buf, "%10.2f", i / 100.0);
  std::memcpy(rec + 21, buf, 10);
  int y = 1980 + (i % 40), m = 1 + (i % 12), d = 1 + (i % 28);
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  std::memcpy(rec + 31, buf, 8);
  rec[39] = (i & 1) ? 'T' : 'F';
}

std::string table_path(int rows) { return scratch() + "/bench_" + std::to_string(rows) + ".dbf"; }

void write_table(const std::string& path, int rows) {
  std::vector<std::string> schema = {"NAME,C,20,0", "AMOUNT,N,10,2", "BORN,D,8,0", "OK,L,1,0"};
  Morvane6DBF::ZKCREATEDBF2(path, '3', &schema).reset();
  ZKO_dBaseDBF t(path, "", true, false);
  for (int i = 0; i < rows; ++i) {
    fill_record(t.CURRECORD, i);
    t.ZKAPPEND();
  }
  t.CLOSETABLE();
}

// The scan cases' table of ROWS records, written once.
const std::string& scan_table(int rows) {
  static std::string made[2];
  std::string& path = made[rows == kRows ? 1 : 0];
  if (path.empty()) {
    start_up();
    path = table_path(rows);
    write_table(path, rows);
  }
  return path;
}

// The sqlite3 database of the same ROWS rows, written once.
std::string sqlite_db(int rows) {
  std::string db = scratch() + "/bench_" + std::to_string(rows) + ".sqlite";
  if (!std::filesystem::exists(db)) {
    std::string script = db + ".sql";
    write_file(script,
               "BEGIN;\n"
               "CREATE TABLE t(name TEXT, amount REAL, born TEXT, ok INTEGER);\n"
               "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                   std::to_string(rows - 1) +
                   ")\n"
                   "INSERT INTO t SELECT printf('NAME%08d', i), i / 100.0,\n"
                   "  printf('%04d%02d%02d', 1980 + i % 40, 1 + i % 12, 1 + i % 28), i % 2 "
                   "FROM c;\n"
                   "COMMIT;\n");
    run_command("sqlite3 " + db + " < " + script);
  }
  return db;
}

// ---------------------------------------------------------------- appends

void BM_DbfAppend(benchmark::State& state) {
  start_up();
  for (auto _ : state) write_table(scratch() + "/append.dbf", kRows);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteInsertTransaction(benchmark::State& state) {
  std::string db = scratch() + "/insert.sqlite";
  std::string script = scratch() + "/insert.sql";
  write_file(script,
             "BEGIN;\n"
             "CREATE TABLE t(name TEXT, amount REAL, born TEXT, ok INTEGER);\n"
             "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 999999)\n"
             "INSERT INTO t SELECT printf('NAME%08d', i), i / 100.0,\n"
             "  printf('%04d%02d%02d', 1980 + i % 40, 1 + i % 12, 1 + i % 28), i % 2 FROM c;\n"
             "COMMIT;\n");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(db);
    state.ResumeTiming();
    if (!run_command("sqlite3 " + db + " < " + script)) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---------------------------------------------------------------- full scans

struct Totals {
  int64_t names = 0;
  long double amount = 0;
  int64_t days = 0;
  int64_t yes = 0;
};

// Every field of every record read typed through the field layer: the name as a view,
// the amount as a number, the date as a day number, the logical.
void BM_DbfScanTyped(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string& path = scan_table(rows);
  for (auto _ : state) {
    ZKO_dBaseFld t(path, "", false, false);
    Totals tot;
    t.ZKGETREC(Morvane6Globals::TOP_RECORD);
    while (!t.FILE_EOF) {
      tot.names += static_cast<int64_t>(t.text_view(1).size());
      tot.amount += t.ZKNUMBERGETN(2);
      tot.days += t.ZKDATEGETN(3);
      tot.yes += t.ZKLOGICGETN(4);
      t.ZKGETREC(Morvane6Globals::NEXT_RECORD);
    }
    benchmark::DoNotOptimize(tot);
    if (tot.yes != rows / 2 || tot.names != 12LL * rows) state.SkipWithError("wrong totals");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_DbfScanRecordsOnly(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string& path = scan_table(rows);
  for (auto _ : state) {
    ZKO_dBaseDBF t(path, "", false, false);
    int64_t yes = 0;
    t.ZKGETREC(Morvane6Globals::TOP_RECORD);
    while (!t.FILE_EOF) {
      yes += t.CURRECORD[39] == 'T';
      t.ZKGETREC(Morvane6Globals::NEXT_RECORD);
    }
    benchmark::DoNotOptimize(yes);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_FileBytesFromPageCache(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string& path = scan_table(rows);
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    int64_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SqliteScanAggregate(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::string db = sqlite_db(rows);
  std::string script = db + ".scan.sql";
  write_file(script,
             "SELECT count(*), sum(length(name)), sum(amount), max(born), sum(ok) FROM t;\n");
  for (auto _ : state)
    if (!run_command("sqlite3 " + db + " < " + script)) state.SkipWithError("sqlite3 failed");
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_DbfreadScan(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string& path = scan_table(rows);
  std::string script = scratch() + "/scan.py";
  write_file(script,
             "import sys, dbfread\n"
             "n = a = 0\n"
             "for r in dbfread.DBF(sys.argv[1]):\n"
             "    n += len(r['NAME']); a += r['AMOUNT']; d = r['BORN']; ok = r['OK']\n"
             "print(n, a)\n");
  for (auto _ : state)
    if (!run_command("/usr/bin/python3 " + script + " " + path))
      state.SkipWithError("dbfread failed");
  state.SetItemsProcessed(state.iterations() * rows);
}

// ---------------------------------------------------------------- memos

// Memo i: 300 bytes of text that differ from record to record.
std::string memo_text(int i) {
  std::string s = "memo " + std::to_string(i) + " ";
  while (s.size() < kMemoBytes) s += "the quick brown fox jumps over the lazy dog ";
  s.resize(kMemoBytes);
  return s;
}

// '3': dBASE III with a DBT, 'F': FoxPro with an FPT.
std::string memo_table_path(char kind, const char* who) {
  return scratch() + "/memo_" + who + "_" + kind + ".dbf";
}

void write_memo_table(const std::string& path, char kind) {
  std::vector<std::string> schema = {"NAME,C,10,0", "NOTES,M,10,0"};
  Morvane6DBF::ZKCREATEDBF2(path, kind, &schema).reset();
  ZKO_dBaseFld t(path, "", true, false);
  for (int i = 0; i < kMemoRows; ++i) {
    t.ZKBLANK();
    t.ZKSTRINGPUTN(1, "R" + std::to_string(i));
    t.ZKSTRINGPUTN(2, memo_text(i));
    t.ZKAPPEND();
  }
  t.CLOSETABLE();
}

const std::string& memo_table(char kind) {
  static std::string made[2];
  std::string& path = made[kind == 'F' ? 1 : 0];
  if (path.empty()) {
    start_up();
    path = memo_table_path(kind, "read");
    write_memo_table(path, kind);
  }
  return path;
}

char memo_kind(const benchmark::State& state) { return state.range(0) == 0 ? '3' : 'F'; }

void BM_MemoWrite(benchmark::State& state) {
  start_up();
  const char kind = memo_kind(state);
  for (auto _ : state) write_memo_table(memo_table_path(kind, "write"), kind);
  state.SetItemsProcessed(state.iterations() * kMemoRows);
}

void BM_PythonDbfMemoWrite(benchmark::State& state) {
  const char kind = memo_kind(state);
  std::string script = scratch() + "/memo_write.py";
  write_file(script,
             "import sys, dbf\n"
             "def text(i):\n"
             "    s = 'memo %d ' % i\n"
             "    while len(s) < 300: s += 'the quick brown fox jumps over the lazy dog '\n"
             "    return s[:300]\n"
             "t = dbf.Table(sys.argv[2], 'NAME C(10); NOTES M', dbf_type=sys.argv[1])\n"
             "t.open(dbf.READ_WRITE)\n"
             "for i in range(100000):\n"
             "    t.append(('R%d' % i, text(i)))\n"
             "t.close()\n");
  std::string path = memo_table_path(kind, "pydbf");
  for (auto _ : state)
    if (!run_command("/usr/bin/python3 " + script + (kind == '3' ? " db3 " : " fp ") + path))
      state.SkipWithError("python3-dbf failed");
  state.SetItemsProcessed(state.iterations() * kMemoRows);
}

// Every memo read through the field layer into one reused text, the table open for
// exclusive use (the memo file is read ahead) or shared (one read per memo, as another
// program may be writing).
void read_every_memo(benchmark::State& state, bool shared) {
  const std::string& path = memo_table(memo_kind(state));
  for (auto _ : state) {
    ZKO_dBaseFld t(path, "", false, shared);
    std::string text;
    int64_t bytes = 0;
    t.ZKGETREC(Morvane6Globals::TOP_RECORD);
    while (!t.FILE_EOF) {
      t.memo_text_into(2, text);
      bytes += static_cast<int64_t>(text.size());
      t.ZKGETREC(Morvane6Globals::NEXT_RECORD);
    }
    benchmark::DoNotOptimize(bytes);
    if (bytes != static_cast<int64_t>(kMemoRows) * kMemoBytes) state.SkipWithError("wrong size");
  }
  state.SetItemsProcessed(state.iterations() * kMemoRows);
}

void BM_MemoRead(benchmark::State& state) { read_every_memo(state, false); }
void BM_MemoReadShared(benchmark::State& state) { read_every_memo(state, true); }

void BM_DbfreadMemoRead(benchmark::State& state) {
  const std::string& path = memo_table(memo_kind(state));
  std::string script = scratch() + "/memo_read.py";
  write_file(script,
             "import sys, dbfread\n"
             "n = 0\n"
             "for r in dbfread.DBF(sys.argv[1]):\n"
             "    n += len(r['NOTES'])\n"
             "assert n == 100000 * 300, n\n");
  for (auto _ : state)
    if (!run_command("/usr/bin/python3 " + script + " " + path))
      state.SkipWithError("dbfread failed");
  state.SetItemsProcessed(state.iterations() * kMemoRows);
}

}  // namespace

BENCHMARK(BM_DbfAppend)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteInsertTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DbfScanTyped)->Arg(200000)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DbfScanRecordsOnly)
    ->Arg(200000)
    ->Arg(kRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_FileBytesFromPageCache)
    ->Arg(200000)
    ->Arg(kRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_SqliteScanAggregate)
    ->Arg(200000)
    ->Arg(kRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_DbfreadScan)->Arg(200000)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(1);
// Argument 0: dBASE III DBT; 1: FoxPro FPT.
BENCHMARK(BM_MemoWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonDbfMemoWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MemoRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MemoReadShared)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DbfreadMemoRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
