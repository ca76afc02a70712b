// Table commands of TDB3Interpreter. Every command that works on the dataset first
// checks that there is one and does nothing at all without it; USE without a name,
// CLOSE, COPY, SORT, INDEX and REINDEX print their messages in any case.
//
// A table-engine dataset keeps each record's deletion mark in the table: DELETE,
// RECALL, DELETED() and SET DELETED reach it through Delete, RECALL, ISDELETED and
// UseDeleted. A dataset that offers a logical field "_DELETED" gets the mark there.
// Commands over a scope (REPLACE ALL, DELETE ALL, ZAP) collect the record numbers of
// their scope first and then act once on each, so a record that a change moves in the
// order or out of the filter neither hides its successor nor comes round again.
#include <climits>

#include "ScriptEngine/uDB3Interp.h"
#include "classlib/DB.h"
#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"
#include "tableengine/handler/Morvane6Dataset.h"

using namespace uDB3Expr;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Narrows a rounded number to int32 by clamping: a result above INT32_MAX becomes INT32_MAX and
// one below INT32_MIN becomes INT32_MIN, so a huge GO or SKIP argument cannot wrap round to a
// value of the opposite sign.
int32_t rounded(double v) {
  int64_t r = Numbers::RoundHalfEven(v);
  if (r > INT32_MAX) return INT32_MAX;
  if (r < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// The position of WORD (upper case, with its blanks) in UPPER outside quoted text;
// npos when it occurs only inside quotes or not at all.
size_t find_clause(const std::string& upper, std::string_view word, size_t from = 0) {
  // QUOTE holds the closing character of the quoted text being passed over, and a bracket opens
  // text that ']' closes. Quotes are tracked from the start even when FROM is later, so a quote
  // opened before FROM still hides what follows it.
  char quote = 0;
  for (size_t i = 0; i < upper.size(); ++i) {
    char c = upper[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '[') {
      quote = ']';
      continue;
    }
    // A match is tried only at unquoted positions from FROM onward. Example: in REPLACE A WITH "X
    // FOR Y" FOR B > 1 the first " FOR " lies inside the string, so the one before B is returned.
    if (i >= from && upper.compare(i, word.size(), word) == 0) return i;
  }
  return std::string::npos;
}

// Splits at commas outside quotes and parentheses, each piece trimmed.
std::vector<std::string> split_items(const std::string& text) {
  // Commas count only outside quotes and at parenthesis depth 0, and a stray ')' never drives the
  // depth below zero. Example: A, SUBSTR(B,1,2), 'x,y' gives three items. Empty text gives one
  // empty item.
  std::vector<std::string> items;
  std::string current;
  char quote = 0;
  int depth = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(Text::Trim(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  items.push_back(Text::Trim(current));
  return items;
}

// Splits " FOR " and then " WHILE " off TEXT (outside quotes): TEXT keeps what comes
// before them.
void split_conditions(std::string& text, std::string& for_cond, std::string& while_cond) {
  // FOR is cut first, and WHILE is then looked for only in what precedes it. So X WHILE A FOR B
  // gives text X, WHILE A and FOR B, while X FOR A WHILE B leaves all of A WHILE B as the FOR
  // condition. The blanks are part of each match, so a clause at the very start of TEXT is not
  // found.
  std::string upper = Text::UpperCase(text);
  size_t f = find_clause(upper, " FOR ");
  if (f != std::string::npos) {
    for_cond = Text::Trim(std::string_view(text).substr(f + 5));
    text = text.substr(0, f);
    upper = upper.substr(0, f);
  }
  size_t w = find_clause(upper, " WHILE ");
  if (w != std::string::npos) {
    while_cond = Text::Trim(std::string_view(text).substr(w + 7));
    text = text.substr(0, w);
  }
}

// The current record is one a single-record command may change.
bool on_a_record(TDataSet& ds) { return ds.Active() && !ds.IsEmpty() && !ds.Eof(); }

}  // namespace

// Null when there is no dataset or it is not a TMorvaneDataSet. Callers use this to choose between
// the table's own deletion flags and the generic dataset calls.
TMorvaneDataSet* TDB3Interpreter::table_dataset() const {
  return dynamic_cast<TMorvaneDataSet*>(FDATASET);
}

// Scans from the first record. A record failing FOR is passed over without testing WHILE, and the
// first record that passes FOR but fails WHILE ends the scan. The cursor is left on that record or
// at Eof, so callers move with SetRecNo before acting on each number.
std::vector<int32_t> TDB3Interpreter::scope_records(const std::string& for_cond,
                                                    const std::string& while_cond) {
  std::vector<int32_t> records;
  FDATASET->First();
  while (!FDATASET->Eof()) {
    if (for_cond.empty() || EVALBOOL(for_cond)) {
      if (!while_cond.empty() && !EVALBOOL(while_cond)) break;
      records.push_back(FDATASET->RecNo());
    }
    FDATASET->Next();
  }
  return records;
}

void TDB3Interpreter::record_line() {
  if (FSETTINGS.TALK) OUTPUTLN("Record: " + Text::IntToStr(FDATASET->RecNo()));
}

// Opening replaces any open table. The name gets FSETTINGS.DEFAULTEXT, an exception from
// SETTABLENAME is ignored so Open still runs, and SETUSEDELETED receives the inverse of
// FSETTINGS.DELETED. APPLYFILTER runs after Open so the filter reaches the newly opened table.
void TDB3Interpreter::EXECUSE(const std::string& REST) {
  std::string rest = REST;
  std::string name = PARSEKEYWORD(rest);
  if (name.empty()) {
    if (FDATASET) FDATASET->Close();
    OUTPUTLN("Database closed.");
    return;
  }
  if (!FDATASET) return;
  if (FDATASET->Active()) FDATASET->Close();
  if (TMorvaneDataSet* table = table_dataset()) {
    try {
      table->SETTABLENAME(name + FSETTINGS.DEFAULTEXT);
    } catch (const std::exception&) {
    }
    table->SETUSEDELETED(!FSETTINGS.DELETED);
  }
  FDATASET->Open();
  APPLYFILTER();
  if (FSETTINGS.TALK) OUTPUTLN(Format("%d records in database", FDATASET->RecordCount()));
}

// Any word other than none, ALL, DATABASES or INDEX is ignored without a message. INDEX closes
// nothing and only reports.
void TDB3Interpreter::EXECCLOSE(const std::string& REST) {
  std::string rest = REST;
  std::string word = PARSEKEYWORD(rest);
  if (word.empty() || word == "ALL" || word == "DATABASES") {
    if (FDATASET) FDATASET->Close();
    OUTPUTLN("Database closed.");
  } else if (word == "INDEX") {
    OUTPUTLN("Index closed.");
  }
}

void TDB3Interpreter::EXECGO(const std::string& REST) {
  if (!FDATASET) return;
  // The keywords are matched on the upper-cased text, but a record number is evaluated from REST
  // itself. So GO 5 calls SetRecNo(5) and GO 2+1 calls SetRecNo(3).
  std::string where = Text::UpperCase(Text::Trim(REST));
  if (where.empty() || where == "TOP")
    FDATASET->First();
  else if (where == "BOTTOM")
    FDATASET->Last();
  else
    FDATASET->SetRecNo(rounded(EVALNUM(REST)));
  record_line();
}

void TDB3Interpreter::EXECSKIP(const std::string& REST) {
  if (!FDATASET) return;
  // An empty argument moves one record. The loops stop early at Eof or Bof, so a count larger than
  // the table simply ends at the edge.
  int32_t n = Text::Trim(REST).empty() ? 1 : rounded(EVALNUM(REST));
  if (n >= 0) {
    for (int32_t i = 0; i < n && !FDATASET->Eof(); ++i) FDATASET->Next();
  } else {
    // The count is negated as int64 because negating INT32_MIN in int32 would overflow. SKIP -3
    // calls Prior at most three times.
    for (int32_t i = 0; i < -static_cast<int64_t>(n) && !FDATASET->Bof(); ++i) FDATASET->Prior();
  }
  if (!FSETTINGS.TALK) return;
  if (FDATASET->Eof())
    OUTPUTLN("End of file");
  else
    record_line();
}

void TDB3Interpreter::EXECLOCATE(const std::string& REST) {
  if (!FDATASET) return;
  std::string rest = REST;
  if (PARSEKEYWORD(rest) != "FOR") {
    OUTPUTLN("LOCATE requires FOR clause");
    return;
  }
  // The search always starts at the first record, not after the current one, so repeating LOCATE
  // finds the same record. With no match the cursor stays at Eof.
  const std::string condition = Text::Trim(rest);
  FDATASET->First();
  for (;;) {
    if (FDATASET->Eof()) {
      OUTPUTLN("** End of file encountered");
      return;
    }
    if (EVALBOOL(condition)) {
      record_line();
      return;
    }
    FDATASET->Next();
  }
}

// Only the first field is searched, with loCaseInsensitive and no partial-key option, so the key
// must match the whole value. A dataset with no fields gives not found.
bool TDB3Interpreter::seek_first_field(const std::string& key) {
  if (FDATASET->FieldCount() == 0) return false;
  return FDATASET->Locate(FDATASET->Fields(0)->FieldName(), DB::Value(key), {loCaseInsensitive});
}

void TDB3Interpreter::EXECSEEK(const std::string& REST) {
  if (!FDATASET) return;
  // SEEK evaluates its argument as an expression, while FIND takes the trimmed text literally.
  // Both store the outcome in the FOUND variable.
  const bool found = seek_first_field(EVALSTR(REST));
  if (!found)
    OUTPUTLN("** Not found");
  else
    record_line();
  FVARS->SETVAR("FOUND", DB3MAKEBOOL(found));
}

void TDB3Interpreter::EXECFIND(const std::string& REST) {
  if (!FDATASET) return;
  const bool found = seek_first_field(Text::Trim(REST));
  FVARS->SETVAR("FOUND", DB3MAKEBOOL(found));
  // Unlike record_line, the record number here is printed even with TALK off.
  if (!found)
    OUTPUTLN("** Not found");
  else
    OUTPUTLN("Record: " + Text::IntToStr(FDATASET->RecNo()));
}

void TDB3Interpreter::EXECLIST(const std::string& REST) {
  if (!FDATASET) return;
  // 1. The FOR and WHILE conditions.
  std::string text = REST;
  std::string for_cond, while_cond;
  split_conditions(text, for_cond, while_cond);
  // 2. The expression list.
  text = Text::Trim(text);
  std::vector<std::string> items;
  // With no expression list every field of the dataset is shown, in the heading and in the rows
  // alike.
  if (!text.empty()) items = split_items(text);
  // 3. The heading.
  if (FSETTINGS.HEADING) {
    std::string heading;
    if (!items.empty()) {
      for (size_t i = 0; i < items.size(); ++i) heading += (i ? "  " : "") + items[i];
    } else {
      for (int i = 0; i < FDATASET->FieldCount(); ++i)
        heading += (i ? "  " : "") + FDATASET->Fields(i)->FieldName();
    }
    OUTPUTLN(heading);
    // The dashed rule is exactly as long as the heading text.
    OUTPUTLN(std::string(heading.size(), '-'));
  }
  // 4. The rows.
  FDATASET->First();
  while (!FDATASET->Eof()) {
    if (for_cond.empty() || EVALBOOL(for_cond)) {
      // As in scope_records, WHILE is tested only on rows that passed FOR, and its first failure
      // ends the listing.
      if (!while_cond.empty() && !EVALBOOL(while_cond)) break;
      // Example: record 42 starts its row as three blanks, 42 and two blanks, and the values
      // follow, separated by two blanks.
      std::string row = Format("%5d  ", FDATASET->RecNo());
      if (!items.empty()) {
        for (size_t i = 0; i < items.size(); ++i)
          row += (i ? "  " : "") + DB3VALUETOSTR(EVALVAL(items[i]));
      } else {
        for (int i = 0; i < FDATASET->FieldCount(); ++i)
          row += (i ? "  " : "") + FDATASET->Fields(i)->AsString();
      }
      OUTPUTLN(row);
    }
    FDATASET->Next();
  }
}

// DISPLAY is the same listing. It also runs from the first record and leaves the cursor at Eof
// unless WHILE stops it.
void TDB3Interpreter::EXECDISPLAY(const std::string& REST) { EXECLIST(REST); }

void TDB3Interpreter::EXECAPPEND(const std::string& REST) {
  if (!FDATASET) return;
  const std::string what = Text::UpperCase(Text::Trim(REST));
  // A bare APPEND leaves the new record in insert state for a following REPLACE, while BLANK posts
  // it at once. Only the exact word FROM gets a message; any other text does nothing.
  if (what.empty()) {
    FDATASET->Append();
  } else if (what == "BLANK") {
    FDATASET->Append();
    FDATASET->Post();
  } else if (what == "FROM") {
    OUTPUTLN("APPEND FROM: not implemented in script engine");
  }
}

void TDB3Interpreter::replace_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Edit opens the record once, so REPLACEFIELD's own Edit calls come while it is already being
  // edited. The single Post then writes all the pairs together.
  FDATASET->Edit();
  // The pairs set before a failure must not reach the table at the next move.
  ScopeGuard::on_failure cancel([this] {
    if (FDATASET->State() == dsEdit || FDATASET->State() == dsInsert) FDATASET->Cancel();
  });
  for (const auto& [field, expr] : pairs) REPLACEFIELD(field, expr);
  FDATASET->Post();
}

void TDB3Interpreter::EXECREPLACE(const std::string& REST) {
  if (!FDATASET) return;
  // 1. The scope.
  std::string text = Text::TrimLeft(REST);
  // ALL needs a following blank; those four characters are then cut from the text.
  const bool all = starts_with(Text::UpperCase(text), "ALL ");
  if (all) text = Text::TrimLeft(std::string_view(text).substr(4));
  // 2. The conditions.
  std::string for_cond, while_cond;
  split_conditions(text, for_cond, while_cond);
  // 3. The pairs.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Each comma-separated piece splits at its first unquoted " WITH ". NAME WITH "A", AGE WITH 3
  // gives two pairs, and a piece without WITH is skipped.
  for (const std::string& piece : split_items(text)) {
    size_t with = find_clause(Text::UpperCase(piece), " WITH ");
    if (with == std::string::npos) continue;
    pairs.emplace_back(Text::Trim(std::string_view(piece).substr(0, with)),
                       Text::Trim(std::string_view(piece).substr(with + 6)));
  }
  // 4. The current record only.
  if (!all) {
    // Without ALL the FOR and WHILE clauses are unused. The current record is changed, or the
    // record still in insert state after a bare APPEND.
    if (FDATASET->State() == dsInsert || on_a_record(*FDATASET)) replace_pairs(pairs);
    return;
  }
  // 5. Every record of the scope, once.
  for (int32_t n : scope_records(for_cond, while_cond)) {
    FDATASET->SetRecNo(n);
    replace_pairs(pairs);
  }
}

void TDB3Interpreter::REPLACEFIELD(const std::string& FIELDNAME, const std::string& EXPRSTR) {
  if (!FDATASET) return;
  TField* field = FDATASET->FindField(FIELDNAME);
  // An unknown field raises an error even when the dataset is closed. The expression is also
  // evaluated before the Active check, so its errors surface too.
  if (!field) throw EDB3RuntimeError("Unknown field: %s", FIELDNAME);
  const TDB3Value value = EVALVAL(EXPRSTR);
  if (!FDATASET->Active()) return;
  FDATASET->Edit();
  // Integer fields get the number rounded through RoundHalfEven. Date fields take the value only
  // when it is a date, else 0. Field types not listed keep their value.
  switch (field->DataType()) {
    case ftString:
    case ftMemo:
    case ftFixedChar:
      field->SetAsString(DB3VALUETOSTR(value));
      break;
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftLargeint:
      field->SetAsInteger(Numbers::RoundHalfEven(DB3VALUETONUM(value)));
      break;
    case ftBoolean:
      field->SetAsBoolean(DB3VALUETOBOOL(value));
      break;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      field->SetAsFloat(DB3VALUETONUM(value));
      break;
    case ftDate:
    case ftDateTime:
      field->SetAsDateTime(value.KIND == dvDate ? value.DATE : 0);
      break;
    default:
      break;
  }
}

void TDB3Interpreter::mark_deleted(bool deleted) {
  // The _DELETED field takes precedence over the table engine's flags, the same choice APPLYFILTER
  // and EXECZAP make.
  if (TField* mark = FDATASET->FindField("_DELETED")) {
    FDATASET->Edit();
    mark->SetAsBoolean(deleted);
    FDATASET->Post();
    return;
  }
  TMorvaneDataSet* table = table_dataset();
  if (!table) {
    if (deleted) {
      FDATASET->Edit();
      FDATASET->Post();
    }
    return;
  }
  if (deleted)
    table->Delete();
  else
    table->RECALL();
}

void TDB3Interpreter::EXECDELETE(const std::string& REST) {
  if (!FDATASET) return;
  // Offsets found in the upper-cased text are applied to the left-trimmed original, so the two
  // strings must stay equal in length.
  const std::string upper = Text::UpperCase(Text::TrimLeft(REST));
  const bool all = starts_with(upper, "ALL");
  std::string condition;
  // FOR is searched without a leading blank, so DELETE FOR X, with FOR first, still finds its
  // condition. Without ALL the condition is not used and only the current record is marked.
  size_t f = find_clause(upper, "FOR ");
  if (f != std::string::npos)
    condition = Text::Trim(std::string_view(Text::TrimLeft(REST)).substr(f + 4));
  if (all) {
    for (int32_t n : scope_records(condition, "")) {
      FDATASET->SetRecNo(n);
      mark_deleted(true);
    }
  } else if (on_a_record(*FDATASET)) {
    mark_deleted(true);
  }
  // With TALK on the message follows every DELETE, even one that marked no record.
  if (FSETTINGS.TALK) OUTPUTLN("Record(s) deleted.");
}

void TDB3Interpreter::EXECRECALL(const std::string&) {
  if (!FDATASET) return;
  if (on_a_record(*FDATASET)) mark_deleted(false);
  if (FSETTINGS.TALK) OUTPUTLN("Record recalled.");
}

void TDB3Interpreter::EXECPACK(const std::string&) {
  if (!FDATASET) return;
  // The message is printed before the check, so it appears even when the dataset is not a
  // table-engine one and nothing is packed.
  OUTPUTLN("PACK: delegate to Morvane dataset engine.");
  TMorvaneDataSet* table = table_dataset();
  if (!table) return;
  try {
    table->PACK();
  } catch (const std::exception& e) {
    OUTPUTLN(std::string("** Error: ") + e.what());
  }
}

void TDB3Interpreter::EXECZAP(const std::string&) {
  if (!FDATASET) return;
  if (FDATASET->Active()) {
    // Every record visible through the current filter is collected first. Each is then deleted
    // through the table engine, or through the dataset itself when it has a _DELETED field or is
    // not a table.
    for (int32_t n : scope_records("", "")) {
      FDATASET->SetRecNo(n);
      if (TMorvaneDataSet* table = table_dataset(); table && !FDATASET->FindField("_DELETED"))
        table->Delete();
      else
        FDATASET->Delete();
    }
  }
  if (FSETTINGS.TALK) OUTPUTLN("All records deleted.");
}

void TDB3Interpreter::EXECCOPY(const std::string& REST) {
  OUTPUTLN("COPY TO: delegate to Morvane engine \xE2\x80\x94 " + REST);
}

void TDB3Interpreter::EXECSORT(const std::string& REST) { OUTPUTLN("SORT: " + REST); }

void TDB3Interpreter::EXECREINDEX(const std::string&) {
  OUTPUTLN("REINDEX: delegate to Morvane engine.");
}

// INDEX ON expression TO file: ON may follow the command word directly.
void TDB3Interpreter::EXECINDEX(const std::string& REST) {
  std::string upper = Text::UpperCase(REST);
  size_t expr_at = std::string::npos;
  // At the start, ON counts only as the whole text or when a blank follows it; elsewhere it needs
  // blanks on both sides. Example: ON NAME TO names gives expr_at 2 and TO at 7, so the file is
  // names and substr(2, 5) trims to NAME.
  if (upper == "ON" || (starts_with(upper, "ON") && upper.size() > 2 && upper[2] == ' ')) {
    expr_at = 2;
  } else {
    size_t on = upper.find(" ON ");
    if (on != std::string::npos) expr_at = on + 4;
  }
  std::string expr;
  std::string file;
  // TO is looked for from the expression start, so a TO before ON is not taken. Without ON it is
  // searched from 0 and the expression stays empty.
  size_t to = upper.find(" TO ", expr_at == std::string::npos ? 0 : expr_at);
  if (to != std::string::npos) file = Text::Trim(std::string_view(REST).substr(to + 4));
  if (expr_at != std::string::npos) {
    size_t end = to == std::string::npos || to < expr_at ? std::string::npos : to - expr_at;
    expr = Text::Trim(std::string_view(REST).substr(std::min(expr_at, REST.size()), end));
  }
  OUTPUTLN(Format("INDEX ON %s TO %s: delegate to Morvane", expr, file));
}

void TDB3Interpreter::APPLYFILTER() {
  if (!FDATASET) return;
  TMorvaneDataSet* table = table_dataset();
  const bool mark_field = FDATASET->FindField("_DELETED") != nullptr;
  // 1. The deletion term: a field of the dataset, or the table's own flags.
  std::string filter;
  // With SET DELETED on, the deletion term becomes filter text only for a _DELETED field or a
  // non-table dataset. A table without the field is handled through SETUSEDELETED below instead.
  if (FSETTINGS.DELETED && (mark_field || !table)) filter = "_DELETED = False";
  // 2. The script's SET FILTER text.
  TDB3Value user;
  if (FVARS->GETVAR("__FILTER__", user)) {
    std::string text = DB3VALUETOSTR(user);
    // Example: the deletion term and a user filter AGE > 3 combine into (_DELETED = False) AND
    // (AGE > 3).
    if (!text.empty()) filter = filter.empty() ? text : "(" + filter + ") AND (" + text + ")";
  }
  // 3. The dataset's filter; a refusal is reported and the command goes on.
  try {
    if (table && !mark_field) table->SETUSEDELETED(!FSETTINGS.DELETED);
    FDATASET->SetFilter(filter);
    // An empty filter turns filtering off rather than applying an empty expression.
    FDATASET->SetFiltered(!filter.empty());
  } catch (const std::exception& e) {
    OUTPUTLN(std::string("** Error: ") + e.what());
  }
}
