// TCreateMorvaneDataSet: creates a table from field lines NAME;T;LEN;DEC and opens it.
#include <cstdio>
#include <set>

#include "classlib/Numbers.h"
#include "classlib/StdIn.h"
#include "classlib/StdOut.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

struct field_line {
  std::string name;
  char type = ' ';
  int32_t length = 0;
  int32_t decimals = 0;
  bool valid = true;
};

bool to_int(const std::string& text, int32_t& out) { return Numbers::TryStrToInt(text, out); }

// LOADFIELD: one line, trailing blanks and semicolons already removed.
field_line load_field(std::string rest) {
  field_line f;
  // 1. The name, before the first semicolon.
  size_t semi = rest.find(';');
  if (semi == std::string::npos) {
    f.valid = false;
    return f;
  }
  f.name = rest.substr(0, semi);
  rest.erase(0, semi + 1);
  // 2. A one-character type.
  if (rest.size() < 2 || rest[1] != ';') {
    f.valid = false;
    return f;
  }
  f.type = rest[0];
  rest.erase(0, 2);
  // 3. The length.
  semi = rest.find(';');
  if (semi == std::string::npos || !to_int(rest.substr(0, semi), f.length)) {
    f.valid = false;
    f.length = 0;
    return f;
  }
  rest.erase(0, semi + 1);
  // 4. The decimals: the first three characters left.
  if (!to_int(rest.substr(0, 3), f.decimals)) {
    f.valid = false;
    f.decimals = 0;
  }
  return f;
}

std::string strip_line_end(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == ';')) --end;
  return line.substr(0, end);
}

}  // namespace

TCreateMorvaneDataSet::TCreateMorvaneDataSet() : FFIELDLIST(std::make_unique<TStringList>()) {}

bool TCreateMorvaneDataSet::EXECUTE() {
  using namespace Morvane6Constants;
  // 1. A closed dataset to create for.
  if (!FTABLE) DB::DatabaseError(ZKERRTABLEISNIL);
  if (FTABLE->Active()) DB::DatabaseError(ZKERRTABLEISACTIVE);
  // 2. The file.
  std::string name = FTABLE->FileName();
  std::string file = FTABLE->CONVERTDATABASENAMEALIAS() + name;
  // 3. An existing table is replaced only when allowed or confirmed.
  if (Morvane6Dataset::file_exists(file) && !FAUTOOVER) {
    StdOut::WriteLn(ZKERROVERWRITETABLE);
    std::string answer;
    if (!StdIn::ReadLine(answer) || answer.empty() || (answer[0] != 'Y' && answer[0] != 'y'))
      return false;
  }
  // 4. A list to create from.
  if (FFIELDLIST->Count() == 0) DB::DatabaseError(ZKERRINVALIDFIELDLIST);
  // 5. Every line valid, no name twice.
  std::set<std::string> seen;
  for (int i = 0; i < FFIELDLIST->Count(); ++i) {
    std::string line = strip_line_end((*FFIELDLIST)[i]);
    if (line.empty()) continue;
    field_line f = load_field(line);
    std::string key = Text::UpperCase(f.name);
    if (!f.valid || !seen.insert(key).second) DB::DatabaseError(ZKERRINVALIDFIELDLIST);
  }
  // 6. The builder of the flavour.
  std::unique_ptr<ZKO_DBFBuild> builder;
  switch (FTYPE) {
    case TXBASEDBFType::Clipper:
    case TXBASEDBFType::DBase3:
      builder = std::make_unique<ZKO_DBFBuild>(file);
      break;
    case TXBASEDBFType::DBase4:
    case TXBASEDBFType::DBase5:
      builder = std::make_unique<ZKO_DB4Build>(file);
      break;
    case TXBASEDBFType::FoxPro:
      builder = std::make_unique<ZKO_DBFoxBuild>(file);
      break;
  }
  // 7. The fields. A field the table cannot hold raises here; the builder must then
  // write nothing, or the existing table would be replaced by the fields before it.
  try {
    for (int i = 0; i < FFIELDLIST->Count(); ++i) {
      std::string line = strip_line_end((*FFIELDLIST)[i]);
      if (line.empty()) continue;
      field_line f = load_field(line);
      builder->INSERTFIELD(f.name, f.type, f.length, f.decimals);
    }
  } catch (...) {
    builder->GOODTOGO = false;
    throw;
  }
  // 8. The table, the index files the dataset lists rebuilt for it (and another
  // table's production index gone), then the dataset on it.
  builder->COMPLETE();
  bool created = builder->DFILE != nullptr;
  const std::string made = created ? builder->DFILE->FILENAME() : std::string();
  builder.reset();
  if (created) {
    FTABLE->renew_index_files(made, "");
    FTABLE->Open();
  }
  return created;
}
