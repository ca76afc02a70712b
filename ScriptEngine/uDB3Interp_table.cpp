// Table commands of TDB3Interpreter. Every command that works on the dataset first
// checks that there is one and does nothing at all without it; USE without a name,
// CLOSE, COPY, SORT, INDEX and REINDEX print their messages in any case.
#include "ScriptEngine/uDB3Interp.h"
#include "classlib/Text.h"

namespace {
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

void TDB3Interpreter::EXECUSE(const std::string& REST) {
  std::string rest = REST;
  std::string name = PARSEKEYWORD(rest);
  if (name.empty()) {
    OUTPUTLN("Database closed.");
    return;
  }
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECCLOSE(const std::string& REST) {
  std::string rest = REST;
  std::string word = PARSEKEYWORD(rest);
  if (word.empty() || word == "ALL" || word == "DATABASES") {
    OUTPUTLN("Database closed.");
  } else if (word == "INDEX") {
    OUTPUTLN("Index closed.");
  }
}

void TDB3Interpreter::EXECGO(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECSKIP(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECLOCATE(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECSEEK(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECFIND(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECLIST(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECDISPLAY(const std::string& REST) { EXECLIST(REST); }

void TDB3Interpreter::EXECAPPEND(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECREPLACE(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::REPLACEFIELD(const std::string&, const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECDELETE(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECRECALL(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECPACK(const std::string&) {
  if (!FDATASET) return;
}

void TDB3Interpreter::EXECZAP(const std::string&) {
  if (!FDATASET) return;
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
  if (upper == "ON" || (starts_with(upper, "ON") && upper.size() > 2 && upper[2] == ' ')) {
    expr_at = 2;
  } else {
    size_t on = upper.find(" ON ");
    if (on != std::string::npos) expr_at = on + 4;
  }
  std::string expr;
  std::string file;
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
}
