// The tables and index files that real application programs wrote, in a folder beside
// the source tree (read where they are, read-only, never copied into it): every table
// reads, record by record and field by field, memos included, or raises the clear error
// its damage calls for; every index file whose table is there opens, or is refused for
// a reason the test names; every tag walks forward as the reverse of its backward walk,
// its stored keys in its own order, and each walked record's key as the engine evaluates
// it equals the key stored for it. Whatever is not so is listed below with its reason:
// tables and files of kinds the engine does not read, tables that are not in the
// repositories, and index files their programs left stale. The counts are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HandlerTestSupport.h"
#include "classlib/Text.h"

namespace {

namespace fs = std::filesystem;
using handlertest::error_of;
using handlertest::peer_fixtures_dir;

std::string upper(const std::string& s) { return Text::IsoUpperCase(s); }

// The records of the active tag walked from one end (at most LIMIT): how many of its
// stored keys come out of the tag's order, and the records whose key as the engine
// evaluates it differs from the key stored for them.
struct Walk {
  std::vector<int32_t> records;
  int32_t out_of_order = 0;
  int32_t mismatched = 0;
  int32_t compared = 0;     // records whose key was evaluated and compared
  std::string unevaluated;  // the error of the first record whose key raised
};

Walk walk_tag(ZKO_dBHandler& t, bool back, size_t limit) {
  using namespace Morvane6Globals;
  Walk w;
  ZKobjIndexTag* tag = t.INDEXMASTER;
  ZKobjIndexKeyData previous(Morvane6Index::KEYWORKSIZE);
  TzkVariant key(Morvane6Index::KEYWORKSIZE);
  // A descending tag's keys come down as it walks forward.
  const int32_t forward = tag->ASCENDKEY ? 1 : -1;
  for (t.ZKGETREC(back ? BTTM_RECORD : TOP_RECORD);
       !t.FILE_EOF && !t.FILE_TOF && w.records.size() < limit;
       t.ZKGETREC(back ? PREV_RECORD : NEXT_RECORD)) {
    const ZKobjIndexKeyData& stored = *tag->CURKEYINFO;
    if (!w.records.empty() &&
        tag->compare_key(&previous, &stored, -1) * forward * (back ? -1 : 1) > 0)
      ++w.out_of_order;
    w.records.push_back(t.RECNUMBER);
    previous.ASSIGNLINKS(&stored);
    bool changed = false;
    bool solved = false;
    // A damaged record (the table's survey names it) has no key to compare.
    const std::string error = error_of([&] { solved = tag->SOLVEEXPRESSION(key, changed); });
    if (error != "(no error)") {
      if (w.unevaluated.empty()) w.unevaluated = error;
      continue;
    }
    if (solved) {
      tag->ADJUSTVALUE(key, true);
      ++w.compared;
      if (tag->compare_key(&key, &stored, -1) != 0) ++w.mismatched;
    }
  }
  return w;
}

std::string ext_of(const fs::path& p) { return upper(p.extension().string()); }
bool is_table(const fs::path& p) { return ext_of(p) == ".DBF"; }
bool is_index(const fs::path& p) {
  const std::string e = ext_of(p);
  return e == ".CDX" || e == ".MDX" || e == ".NDX" || e == ".NTX" || e == ".IDX";
}
bool single_tag(const fs::path& p) {
  const std::string e = ext_of(p);
  return e == ".NDX" || e == ".NTX" || e == ".IDX";
}

// Reads every record and field of table PATH, memos included, numbers as numbers:
// "(no error)", the error that refuses the table, or the first damaged record's.
std::string read_table(const std::string& path) {
  std::string damaged;
  const std::string opened = error_of([&] {
    ZKO_dBHandler t(path, "", false, false);
    std::vector<char> memo;
    for (int32_t r = 1; r <= t.NUMRECS; ++r) {
      t.ZKGETREC(r);
      const std::string error = error_of([&] {
        for (int32_t f = 1; f <= t.NUMFIELDS; ++f) {
          const char type = t.ZKFIELDTYPE(f);
          if (t.ZKMEMOFIELDCHECK(f)) {
            int32_t size = t.ZKMEMOSIZEN(f);
            memo.resize(static_cast<size_t>(std::max(size, 0)) + 1);
            t.ZKMEMOLOADN(f, memo.data(), size);
          } else if (type == 'N' || type == 'F') {
            t.ZKNUMBERGETN(f);
          } else {
            t.ZKFIELDGETN(f);
          }
        }
      });
      if (error != "(no error)" && damaged.empty())
        damaged = "record " + std::to_string(r) + ": " + error;
    }
  });
  return opened != "(no error)" || damaged.empty() ? opened : damaged;
}

// Every tag of index file INDEX walked over table TABLE: "" when the file does not
// open there (its error in ERROR), else "clean" or what is wrong with it. TAGS counts
// the tags walked; REFUSED_TAGS gets the tags refused when selected, UNEVALUATED_TAGS
// those with a record whose key raised.
std::string walk_file(const fs::path& table, const fs::path& index, std::string& error, int& tags,
                      std::vector<std::string>& refused_tags,
                      std::vector<std::string>& unevaluated_tags) {
  ZKO_dBHandler t(table.string(), "", false, false);
  error = error_of([&] { t.ZKINDEX(index.string(), ""); });
  const int32_t slot = t.ZKINDEXFILEISOPEN(index.string());
  if (error != "(no error)" || slot == 0) return "";
  ZKobjIndexFile* file = t.index_slot(slot);
  std::string wrong;
  for (int32_t n = 0; n < file->TAGCOUNT(); ++n) {
    const std::string tag = file->TAGBYNUMBER(n)->TAGNAME;
    const std::string refused = error_of([&] { t.ZKSETTAGTO(tag, false); });
    if (refused.find(" cannot be used, its ") != std::string::npos) {
      refused_tags.push_back(refused);
      continue;
    }
    if (refused != "(no error)") {
      wrong += "; " + tag + ", selecting it raises \"" + refused + "\"";
      continue;
    }
    ++tags;
    Walk fw, bw;
    const size_t limit = static_cast<size_t>(t.NUMRECS) + 2;
    const std::string raised = error_of([&] {
      fw = walk_tag(t, false, limit);
      bw = walk_tag(t, true, limit);
    });
    std::reverse(bw.records.begin(), bw.records.end());
    if (!fw.unevaluated.empty())
      unevaluated_tags.push_back(tag + ": a key not evaluated: " + fw.unevaluated);
    std::string what;
    if (raised != "(no error)") what += ", walk raises \"" + raised + "\"";
    if (fw.records != bw.records) what += ", backward walk differs";
    if (fw.out_of_order + bw.out_of_order > 0) what += ", keys out of order";
    if (fw.mismatched > 0)
      what += ", " + std::to_string(fw.mismatched) + " of " + std::to_string(fw.records.size()) +
              " keys not their records'";
    if (!what.empty()) wrong += "; " + tag + what;
  }
  return wrong.empty() ? "clean" : wrong.substr(2);
}

// Why a file whose key compiles against no table of its folder is refused, from its
// first header bytes and the parser's message.
std::string refusal_reason(const fs::path& index, const std::string& error) {
  if (error.find(" is of a kind that cannot be read") != std::string::npos)
    return "a file kind not read";
  std::vector<uint8_t> head = tabletest::read_all(index.string());
  head.resize(std::min<size_t>(head.size(), 1024));
  const std::string text = upper(std::string(head.begin(), head.end()));
  if (text.find("->") != std::string::npos) return "another work area";
  const std::string prefix = "There is no function for ";
  if (error.rfind(prefix, 0) == 0 &&
      text.find(upper(error.substr(prefix.size())) + "(") != std::string::npos)
    return "a function outside the library";
  if (error.rfind(prefix, 0) == 0) return "fields of no table here";
  return "other";
}

// What is not read as it should be, one line a file, and the counts.
struct Survey {
  std::vector<std::string> lines;
  int tables_read = 0;
  int tables_damaged = 0;  // read, but for a damaged record
  int tables_not_read = 0;
  int indexes_opened = 0;
  std::map<std::string, int> indexes_refused;  // by reason
  int indexes_stale = 0;
  int tags_walked = 0;
  int tags_refused = 0;
  int stale_tags = 0;
};

Survey survey(const fs::path& root) {
  Survey s;
  std::vector<fs::path> folders{root};
  for (const auto& d : fs::recursive_directory_iterator(root))
    if (d.is_directory()) folders.push_back(d.path());
  std::sort(folders.begin(), folders.end());
  const std::string prefix = root.string() + "/";
  const auto relative = [&](std::string text) {
    for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
  };
  for (const fs::path& folder : folders) {
    std::vector<fs::path> tables, indexes;
    for (const auto& f : fs::directory_iterator(folder)) {
      if (is_table(f.path())) tables.push_back(f.path());
      if (is_index(f.path())) indexes.push_back(f.path());
    }
    std::sort(tables.begin(), tables.end());
    std::sort(indexes.begin(), indexes.end());
    std::set<std::string> readable;
    for (const fs::path& p : tables) {
      const std::string got = read_table(p.string());
      if (got == "(no error)") {
        ++s.tables_read;
        readable.insert(p.string());
      } else if (got.rfind("record ", 0) == 0) {
        ++s.tables_damaged;
        readable.insert(p.string());
        s.lines.push_back("table " + relative(p.string()) + ": " + relative(got));
      } else {
        ++s.tables_not_read;
        s.lines.push_back("table " + relative(p.string()) + ": " + relative(got));
      }
    }
    for (const fs::path& p : indexes) {
      const std::string name = relative(p.string());
      const std::string stem = upper(p.stem().string());
      // A compound file's table has its name; a single-tag file may index any table
      // of its folder: the one of its name first, then the others, the first whose
      // records all have their keys.
      std::vector<fs::path> candidates;
      for (const fs::path& t : tables)
        if (upper(t.stem().string()) == stem) candidates.push_back(t);
      if (single_tag(p))
        for (const fs::path& t : tables)
          if (upper(t.stem().string()) != stem) candidates.push_back(t);
      std::string first_error, first_wrong, first_table;
      int first_tags = 0;
      std::vector<std::string> first_refused;
      bool clean = false, unread = false;
      for (const fs::path& tp : candidates) {
        if (!readable.contains(tp.string())) {
          unread = unread || upper(tp.stem().string()) == stem;
          continue;
        }
        std::string error;
        int tags = 0;
        std::vector<std::string> refused, unevaluated;
        const std::string got = walk_file(tp, p, error, tags, refused, unevaluated);
        for (const std::string& u : unevaluated) refused.push_back(u);
        if (got.empty()) {
          if (first_error.empty()) first_error = error;
          continue;
        }
        if (got == "clean") {
          clean = true;
          first_tags = tags;
          first_refused = refused;
          break;
        }
        if (first_table.empty()) {
          first_table = tp.filename().string();
          first_wrong = got;
          first_tags = tags;
          first_refused = refused;
        }
      }
      // Opened over a table of another name only, whose records do not have its keys:
      // the table it indexes is not there.
      const bool own_table = upper(fs::path(first_table).stem().string()) == stem;
      if (clean || own_table) {
        ++s.indexes_opened;
        s.tags_walked += first_tags;
        s.tags_refused += static_cast<int>(
            std::count_if(first_refused.begin(), first_refused.end(), [](const std::string& r) {
              return r.find(" cannot be used, its ") != std::string::npos;
            }));
        for (const std::string& r : first_refused)
          s.lines.push_back("index " + name + ": " + relative(r));
        if (!clean) {
          ++s.indexes_stale;
          s.stale_tags +=
              1 + static_cast<int>(std::count(first_wrong.begin(), first_wrong.end(), ';'));
          s.lines.push_back("index " + name + ": stale: " + relative(first_wrong));
        }
        continue;
      }
      if (!first_table.empty()) {
        ++s.indexes_refused["keys of no table here"];
        s.lines.push_back("index " + name + ": keys of no table here (over " + first_table + ": " +
                          relative(first_wrong) + ")");
        continue;
      }
      std::string reason;
      if (candidates.empty())
        reason = "no table";
      else if (unread && first_error.empty())
        reason = "its table not read";
      else
        reason = refusal_reason(p, first_error);
      ++s.indexes_refused[reason];
      s.lines.push_back("index " + name + ": " + reason +
                        (first_error.empty() ? "" : ": " + relative(first_error)));
    }
  }
  return s;
}

// Every file not read as it should be, and why, in the survey's order (folders, then
// tables, then index files, by name). An entry ending in "*" stands for every line that
// begins with what comes before it; one beginning with "?" may be absent: the files of
// kinds the engine is about to read, whose words are to change.
const char* const kExpected[] = {
    // dBASE level 7 tables (version $04 with 48-byte field descriptors, and $8C) are not
    // read, nor the index files of their tables.
    "table dbaseplus/engineer.dbf: Table dbaseplus/engineer.dbf is of a level that cannot be "
    "read",
    "table dbaseplus/qaid.DBF: Table dbaseplus/qaid.DBF is of a level that cannot be read",
    "index dbaseplus/engineer.MDX: its table not read",
    "index dbaseplus/engineer.ndx: its table not read",
    "index dbaseplus/qaid.MDX: its table not read",
    // FoxPro IDX files are a kind of index file no format reads.
    "index f0xpr0/cpresu/51929976.IDX: a file kind not read: Index file f0xpr0/cpresu/51929976.IDX "
    "is of a kind that cannot be read",
    "index f0xpr0/cpresu/51930034.IDX: a file kind not read: Index file f0xpr0/cpresu/51930034.IDX "
    "is of a kind that cannot be read",
    "index f0xpr0/ef/XX.IDX: a file kind not read: Index file f0xpr0/ef/XX.IDX "
    "is of a kind that cannot be read",
    "index f0xpr0/varios/69775043.IDX: a file kind not read: Index file f0xpr0/varios/69775043.IDX "
    "is of a kind that cannot be read",
    "index f0xpr0/varios/XX.IDX: a file kind not read: Index file f0xpr0/varios/XX.IDX "
    "is of a kind that cannot be read",
    // TRANSFORM is not among the table engine's functions: that tag is set aside.
    "index infocem/ASIENTOS.CDX: Index tag infocem/ASIENTOS.CDX->NUMERAR cannot be used, its key "
    "does not compile: There is no function for TRANSFORM",
    // Compound files whose tables are not in the repository.
    "index infocem/GC_APP.CDX: no table",
    "index infocem/TABLA1.CDX: no table",
    "index infocem/TABLA2.CDX: no table",
    "index infocem/TABLA3.CDX: no table",
    // Left stale by its program: keys of values its records no longer hold.
    "index infocem/TALCOMP.CDX: stale: CODSUC, 15 of 24 keys not their records'",
    "index infocem/baudraco.CDX: no table",
    "index infocem/bta.CDX: no table",
    "index infocem/f_arti.CDX: no table",
    "index infocem/listatodas.CDX: no table",
    // Records whose numbers hold other bytes (damaged records), and an index over one.
    "table menupat/DETALLE.DBF: record 95: Invalid numeric value in field DETALLE->CORREL1 (\x82"
    ")\xA8"
    "\x82"
    "+)",
    "table menupat/MOVIM.DBF: record 37: Invalid numeric value in field MOVIM->GASTO_HOY (       "
    "445291c)",
    // dBASE III NDX files the program left behind when it went on with its NTX files: a
    // key or two of records that have long changed.
    "index menupat/CLIENTES.NDX: stale: CLIENTES, 1 of 1 keys not their records'",
    "index menupat/DETALLE.NDX: stale: DETALLE, 5 of 5 keys not their records'",
    // The record whose numeric field is damaged has no key to compare.
    "index menupat/DETALLE.NTX: DETALLE: a key not evaluated: Invalid numeric value in field "
    "DETALLE->CORREL2 ( D)",
    "index menupat/MOVIM.NDX: stale: MOVIM, 2 of 2 keys not their records'",
    // Single-tag files over tables that are not in the repository: their keys name fields
    // of no table here, or compile over another table whose records do not hold them
    // (COSTCOMP, COSTPRVE, COSTVEPR, PRE_HIST: a Costos table larger than the one here);
    // SUBS is not among the engine's functions; a key naming another work area.
    "index pwotds/CHEQUERA.NTX: fields of no table here: There is no function for CUENTA",
    "index pwotds/CHEQUES.NTX: fields of no table here: There is no function for NRO_INTERN",
    "index pwotds/CHEQUESC.NTX: fields of no table here: There is no function for COD_CLIE",
    "index pwotds/CONTROL.NTX: fields of no table here: There is no function for CodProg",
    "index pwotds/COSTCOMP.NTX: keys of no table here (over Costos.dbf: COSTCOMP, walk raises "
    "\"Record number 11615 is not in table pwotds/Costos.dbf\", backward walk differs)",
    "index pwotds/COSTPRVE.NTX: keys of no table here (over Costos.dbf: COSTPRVE, walk raises "
    "\"Record number 11584 is not in table pwotds/Costos.dbf\")",
    "index pwotds/COSTVEPR.NTX: keys of no table here (over Costos.dbf: COSTVEPR, selecting it "
    "raises \"Record number 11603 is not in table pwotds/Costos.dbf\")",
    "index pwotds/DEUDAPRO.NTX: fields of no table here: There is no function for DCOD_PROV",
    "index pwotds/DEUDPFEC.NTX: fields of no table here: There is no function for DCOD_PROV",
    "index pwotds/IMP_ASIE.NTX: fields of no table here: There is no function for ASIENTO",
    "index pwotds/IMP_CUEN.NTX: fields of no table here: There is no function for Cuenta",
    "index pwotds/IMP_TIPO.NTX: fields of no table here: There is no function for Tipo",
    "index pwotds/JURIS.NTX: keys of no table here (over Clientes.dbf: JURIS, backward walk "
    "differs, 1 of 2 keys not their records')",
    "index pwotds/MONEDAS.NTX: keys of no table here (over Producto.dbf: MONEDAS, 1 of 2 keys not "
    "their records')",
    "index pwotds/MONEDASD.NTX: keys of no table here (over Marcas.dbf: MONEDASD, 2 of 2 keys not "
    "their records')",
    "index pwotds/ORD_PAGO.NTX: fields of no table here: There is no function for ORD_NRO",
    "index pwotds/PRE_HIST.NTX: keys of no table here (over Costos.dbf: PRE_HIST, 1 of 1 keys not "
    "their records')",
    "index pwotds/PROMETRO.NTX: a function outside the library: There is no function for SUBS",
    "index pwotds/RUBROS.NTX: keys of no table here (over Producto.dbf: RUBROS, 5 of 6 keys not "
    "their records')",
    "index pwotds/RUBROSD.NTX: fields of no table here: There is no function for RDESCRIP",
    "index pwotds/STK_OAUX.NTX: another work area: There is no function for SDEPOSITO",
    // Left stale by their program: keys of records past the tables' ends (records removed
    // without the index files).
    "index pwotds/VEC_HEAD.NTX: stale: VEC_HEAD, walk raises \"Record number 8824 is not in table "
    "pwotds/Vec_head.dbf\", backward walk differs",
    "index pwotds/VEC_ITEM.NTX: stale: VEC_ITEM, walk raises \"Record number 11616 is not in table "
    "pwotds/Vec_item.dbf\", backward walk differs",
    "index pwotds/VEC_PROC.NTX: fields of no table here: There is no function for PVEEDOR",
    "index pwotds/VEC_VEED.NTX: fields of no table here: There is no function for PVEEDOR",
    // Left stale by its program: two records' company names changed without their keys.
    "index ros/CUSTOMER.CDX: stale: CUST1, 2 of 368 keys not their records'",
    // A FoxPro IDX file.
    "index ros/date.IDX: a file kind not read: Index file ros/date.IDX "
    "is of a kind that cannot be read",
};

// Where LINES first differ from EXPECTED (entries as kExpected describes them); empty
// when they agree.
std::string first_mismatch(const std::vector<std::string>& lines,
                           const std::vector<std::string>& expected) {
  size_t i = 0;
  for (std::string want : expected) {
    const bool optional = !want.empty() && want.front() == '?';
    if (optional) want.erase(0, 1);
    const bool prefix = !want.empty() && want.back() == '*';
    if (prefix) want.pop_back();
    const bool matches =
        i < lines.size() && (prefix ? lines[i].rfind(want, 0) == 0 : lines[i] == want);
    if (matches) {
      ++i;
      continue;
    }
    if (!optional)
      return "expected \"" + want + (prefix ? "...\"" : "\"") + ", found \"" +
             (i < lines.size() ? lines[i] : std::string("(end)")) + "\"";
  }
  return i < lines.size() ? "unexpected \"" + lines[i] + "\"" : std::string();
}

TEST(RealProgramsTest, TablesReadIndexFilesOpenTagsWalkInOrderWithTheirRecordsKeys) {
  const fs::path root = fs::weakly_canonical(fs::path(peer_fixtures_dir()) / "real-programs");
  if (!fs::is_directory(root)) GTEST_SKIP() << "no folder of real programs' files at " << root;
  const Survey s = survey(root);
  std::string refused;
  int refused_count = 0;
  for (const auto& [reason, n] : s.indexes_refused) {
    refused += (refused.empty() ? "" : ", ") + std::to_string(n) + " " + reason;
    refused_count += n;
  }
  std::cout << "tables read " << s.tables_read << ", with a damaged record " << s.tables_damaged
            << ", not read " << s.tables_not_read << "; index files opened " << s.indexes_opened
            << " (stale " << s.indexes_stale << "), not opened " << refused_count << " (" << refused
            << "); tags walked " << s.tags_walked << " (stale " << s.stale_tags << "), refused "
            << s.tags_refused << "\n";
  const std::vector<std::string> expected(std::begin(kExpected), std::end(kExpected));
  const std::string mismatch = first_mismatch(s.lines, expected);
  EXPECT_EQ(mismatch, "");
  // What the survey found, in the form of the list above, when it differs.
  if (!mismatch.empty())
    for (const std::string& line : s.lines) std::cout << "    \"" << line << "\",\n";
}

// A FoxPro table whose fields are named with a letter above ASCII (C\xD3DIGO,
// DESCRIPCI\xD3: an accented O), and its compound file whose tags name them in lower
// case (c\xF3digo, descripci\xF3): the tags compile, walk both ways, and each record's
// key as the engine evaluates it is the key stored for it.
TEST(RealProgramsTest, TagsOnFieldsNamedWithLettersAboveAsciiWalkWithTheirRecordsKeys) {
  const fs::path folder =
      fs::weakly_canonical(fs::path(peer_fixtures_dir()) / "real-programs" / "infocem");
  const fs::path table = folder / "artic.dbf";
  if (!fs::is_regular_file(table) || !fs::is_regular_file(folder / "artic.CDX"))
    GTEST_SKIP() << "no artic.dbf and artic.CDX at " << folder;
  ZKO_dBHandler t(table.string(), "", false, false);
  const std::string index = (folder / "artic.CDX").string();
  ASSERT_EQ(error_of([&] { t.ZKINDEX(index, ""); }), "(no error)");
  struct Case {
    const char* tag;  // as a program would select it
    const char* key;  // as the file holds it
  };
  const Case cases[] = {
      {"c\363digo", "c\363digo"},
      {"DESCRIPCI\xD3", "descripci\xF3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_EQ(error_of([&] { t.ZKSETTAGTO(c.tag, false); }), "(no error)");
    ASSERT_NE(t.INDEXMASTER, nullptr);
    EXPECT_EQ(t.INDEXMASTER->KEYEXPR, c.key);
    const size_t limit = static_cast<size_t>(t.NUMRECS) + 2;
    Walk forward = walk_tag(t, false, limit);
    Walk backward = walk_tag(t, true, limit);
    std::reverse(backward.records.begin(), backward.records.end());
    EXPECT_EQ(static_cast<int32_t>(forward.records.size()), t.NUMRECS);
    EXPECT_EQ(forward.records, backward.records);
    EXPECT_EQ(forward.out_of_order + backward.out_of_order, 0);
    EXPECT_EQ(forward.compared, t.NUMRECS);
    EXPECT_EQ(forward.mismatched, 0);
    EXPECT_EQ(forward.unevaluated, "");
  }
}

}  // namespace
