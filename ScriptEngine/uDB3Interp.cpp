#include "ScriptEngine/uDB3Interp.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "classlib/Console.h"
#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/StdIn.h"
#include "classlib/Text.h"

using uDB3Expr::DB3MAKENUM;
using uDB3Expr::DB3MAKESTR;
using uDB3Expr::DB3VALUETOBOOL;
using uDB3Expr::DB3VALUETONUM;
using uDB3Expr::DB3VALUETOSTR;

namespace {

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 32; }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Rounds a number the way counts, positions and widths are rounded: halves to even.
int32_t round_to_int32(double v) {
  int64_t r = Numbers::RoundHalfEven(v);
  if (r < INT32_MIN || r > INT32_MAX) throw ERangeError("Range check error");
  return static_cast<int32_t>(r);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Splits at CR LF, LF or CR; a final line end adds no empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Splits a list at every comma, each piece trimmed.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    pieces.push_back(Text::Trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// Characters that continue a line onto the next one. ";" is the language's own
// continuation mark and is removed before the join; the others stay in the text.
bool is_continuation_char(char c) {
  switch (c) {
    case '(':
    case '*':
    case '+':
    case ',':
    case '-':
    case '/':
    case '[':
    case ';':
      return true;
    default:
      return false;
  }
}

// A comment line never takes the next line into itself.
bool is_comment_text(const std::string& text) {
  if (text.empty()) return false;
  if (text[0] == '*' || starts_with(text, "&&")) return true;
  std::string rest = text;
  return uDB3Interp::TRIMKEYWORD(rest) == "NOTE";
}

// A RELEASE pattern ("ALL LIKE a*") ends in a star that is no continuation.
bool is_release_pattern(const std::string& text) {
  std::string rest = text;
  return uDB3Interp::TRIMKEYWORD(rest) == "RELEASE";
}

// Wildcard match of a variable name against a RELEASE pattern: "*" any run, "?" one
// character, letters compared without case.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || Text::IsoUpChar(pattern[p]) == Text::IsoUpChar(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Reads a word as an integer, a default when it is none; the console takes one byte.
uint8_t word_to_byte(const std::string& word, int32_t fallback) {
  int32_t v = 0;
  if (!Numbers::TryStrToInt(word, v)) v = fallback;
  return static_cast<uint8_t>(v);
}

}  // namespace

// ---- Unit routines ---------------------------------------------------------------

std::string uDB3Interp::TRIMKEYWORD(std::string& S) {
  size_t i = 0;
  while (i < S.size() && is_blank(S[i])) ++i;
  size_t start = i;
  while (i < S.size() && is_word_char(S[i])) ++i;
  std::string word = Text::UpperCase(std::string_view(S).substr(start, i - start));
  while (i < S.size() && is_blank(S[i])) ++i;
  S.erase(0, i);
  return word;
}

std::string uDB3Interp::STRIPCOMMENT(std::string_view S) {
  size_t p = S.find("&&");
  if (p == std::string_view::npos) return std::string(S);
  return Text::TrimRight(S.substr(0, p));
}

// ---- Life ------------------------------------------------------------------------

TDB3Interpreter::TDB3Interpreter(TDataSet* ADATASET)
    : FDATASET(ADATASET), owned_vars_(std::make_unique<TDB3VarStore>()) {
  FVARS = owned_vars_.get();
}

TDB3Interpreter::TDB3Interpreter(TDB3Interpreter& caller, int do_depth)
    : FVARS(caller.FVARS),
      FDATASET(caller.FDATASET),
      FSETTINGS(caller.FSETTINGS),
      FONOUTPUT(caller.FONOUTPUT),
      FONINPUT(caller.FONINPUT),
      FSCRIPTDIR(caller.FSCRIPTDIR),
      do_depth_(do_depth) {}

TDB3Interpreter::~TDB3Interpreter() { uDB3Expr::forget_interp(this); }

uint64_t TDB3Interpreter::new_host_functions_generation() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void TDB3Interpreter::SETONHOSTFUNCTION(TDB3HostFuncEvent v) {
  FONHOSTFUNCTION = std::move(v);
  host_function_names_ = nullptr;
  host_functions_generation_ = new_host_functions_generation();
}

void TDB3Interpreter::set_host_function_names(TDB3HostFuncNames names) {
  host_function_names_ = std::move(names);
  host_functions_generation_ = new_host_functions_generation();
}

// ---- Loading and the program counter ---------------------------------------------

void TDB3Interpreter::LOADSCRIPT(std::string_view ASOURCE) {
  FLINES = split_lines(ASOURCE);
  prepared_.assign(FLINES.size(), std::string());
  prepared_ok_.assign(FLINES.size(), 0);
  // A line of the old program may still be executing (a load from inside a host
  // event): its entry must outlive that.
  if (executing_ > 0)
    retired_.push_back(std::move(lines_));
  else
    retired_.clear();
  lines_.clear();
  lines_.resize(FLINES.size());
  lines_used_ = 0;
  FCURLINE = 0;
}

void TDB3Interpreter::LOADSCRIPTFILE(const std::string& AFILENAME) {
  std::ifstream in(AFILENAME, std::ios::binary);
  if (!in || !file_exists(AFILENAME)) {
    int err = errno;
    throw EInOutError("Cannot open file \"%s\". %s", AFILENAME,
                      std::string(std::strerror(err != 0 ? err : ENOENT)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  LOADSCRIPT(text.str());
  size_t slash = AFILENAME.rfind('/');
  FSCRIPTDIR = slash == std::string::npos ? std::string() : AFILENAME.substr(0, slash + 1);
}

std::string TDB3Interpreter::GETLINE() const {
  return ATEND() ? std::string() : FLINES[static_cast<size_t>(FCURLINE)];
}

void TDB3Interpreter::NEXTLINE() { ++FCURLINE; }

void TDB3Interpreter::PEEKAHEADLINE(std::string& S, int32_t& IDX) const {
  IDX = FCURLINE;
  S = GETLINE();
}

std::string TDB3Interpreter::prepared_line(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= FLINES.size()) return std::string();
  size_t i = static_cast<size_t>(index);
  if (!prepared_ok_[i]) {
    prepared_[i] = uDB3Interp::STRIPCOMMENT(Text::Trim(FLINES[i]));
    prepared_ok_[i] = 1;
  }
  return prepared_[i];
}

// Continuation join:
// 1. Stop when the text is empty, at the end of the program, or when its last character
//    continues nothing (a comment line and a RELEASE pattern continue nothing).
// 2. Read the prepared line at the counter and move past it.
// 3. An empty line or a comment line stops the join and is dropped.
// 4. Otherwise join with one blank (a ";" mark is removed first) and go to 1.
void TDB3Interpreter::join_continuation(std::string& text) {
  // Most lines end in no continuation character: decide that before anything dearer.
  if (text.empty() || !is_continuation_char(text.back()) || is_comment_text(text)) return;
  for (;;) {
    if (text.empty() || ATEND() || !is_continuation_char(text.back())) break;
    if (text.back() == '*' && is_release_pattern(text)) break;
    std::string next = prepared_line(FCURLINE);
    NEXTLINE();
    if (next.empty() || next[0] == '*') break;
    if (text.back() == ';')
      text = Text::TrimRight(std::string_view(text).substr(0, text.size() - 1));
    text += ' ';
    text += next;
  }
  if (!text.empty() && text.back() == ';')
    text = Text::TrimRight(std::string_view(text).substr(0, text.size() - 1));
}

std::string TDB3Interpreter::GETLINEWITHCONTINUATION() {
  std::string text = prepared_line(FCURLINE);
  NEXTLINE();
  join_continuation(text);
  return text;
}

// The line at the counter when it is not kept yet (read_entry takes a kept one).
TDB3Interpreter::line_entry* TDB3Interpreter::read_new_entry(std::unique_ptr<line_entry>& scratch) {
  const int32_t index = FCURLINE;
  const bool in_program = index >= 0 && static_cast<size_t>(index) < lines_.size();
  auto e = std::make_unique<line_entry>();
  e->text = GETLINEWITHCONTINUATION();
  e->next = FCURLINE;
  e->block = block_words(e->text);
  const size_t cost = sizeof(line_entry) + 2 * e->text.size();
  if (in_program && lines_used_ + cost <= kLineCacheBytes) {
    lines_used_ += cost;
    e->kept = true;
    lines_[static_cast<size_t>(index)] = std::move(e);
    return lines_[static_cast<size_t>(index)].get();
  }
  scratch = std::move(e);
  return scratch.get();
}

namespace {
enum class Cmd : uint8_t {
  kCls,
  kColor,
  kSay,
  kUse,
  kClose,
  kGo,
  kSkip,
  kLocate,
  kSeek,
  kFind,
  kList,
  kDisplay,
  kAppend,
  kReplace,
  kDelete,
  kRecall,
  kPack,
  kZap,
  kCopy,
  kSort,
  kIndex,
  kReindex,
  kStore,
  kRelease,
  kClear,
  kAccept,
  kInput,
  kWait,
  kSet,
  kIf,
  kDo,
  kFor,
  kRead,
  kReturn,
  kQuit,
  kEject,
  kNote,
  kNone
};

struct CmdWord {
  std::string_view word;
  Cmd cmd;
};

constexpr CmdWord kCommands[] = {
    {"CLS", Cmd::kCls},         {"COLOR", Cmd::kColor},     {"SAY", Cmd::kSay},
    {"USE", Cmd::kUse},         {"CLOSE", Cmd::kClose},     {"GO", Cmd::kGo},
    {"GOTO", Cmd::kGo},         {"SKIP", Cmd::kSkip},       {"LOCATE", Cmd::kLocate},
    {"SEEK", Cmd::kSeek},       {"FIND", Cmd::kFind},       {"LIST", Cmd::kList},
    {"DISPLAY", Cmd::kDisplay}, {"APPEND", Cmd::kAppend},   {"REPLACE", Cmd::kReplace},
    {"DELETE", Cmd::kDelete},   {"RECALL", Cmd::kRecall},   {"PACK", Cmd::kPack},
    {"ZAP", Cmd::kZap},         {"COPY", Cmd::kCopy},       {"SORT", Cmd::kSort},
    {"INDEX", Cmd::kIndex},     {"REINDEX", Cmd::kReindex}, {"STORE", Cmd::kStore},
    {"RELEASE", Cmd::kRelease}, {"CLEAR", Cmd::kClear},     {"ACCEPT", Cmd::kAccept},
    {"INPUT", Cmd::kInput},     {"WAIT", Cmd::kWait},       {"SET", Cmd::kSet},
    {"IF", Cmd::kIf},           {"DO", Cmd::kDo},           {"FOR", Cmd::kFor},
    {"READ", Cmd::kRead},       {"RETURN", Cmd::kReturn},   {"QUIT", Cmd::kQuit},
    {"EJECT", Cmd::kEject},     {"NOTE", Cmd::kNote},
};

Cmd find_command(std::string_view word) {
  // Every command word is 2 to 7 letters long; anything else is no command.
  if (word.size() < 2 || word.size() > 7) return Cmd::kNone;
  for (const CmdWord& c : kCommands)
    if (c.word == word) return c.cmd;
  return Cmd::kNone;
}
}  // namespace

// ---- Running ---------------------------------------------------------------------

// Run loop:
// 1. Start at the first line.
// 2. Prepare the line at the counter and move past it; skip empty and comment lines;
//    join continuation lines.
// 3. Execute it.
// 4. RETURN and QUIT end the run.
// 5. A command error is printed and the run goes on where the counter stands.
// 6. Anything else ends the run and reaches the caller.
void TDB3Interpreter::RUN() {
  FCURLINE = 0;
  while (!ATEND()) {
    std::unique_ptr<line_entry> scratch;
    line_entry* line = read_entry(scratch);
    if (line->text.empty() || line->text[0] == '*') continue;
    try {
      exec_entry(*line);
    } catch (const EDB3ReturnSignal&) {
      return;
    } catch (const EDB3QuitSignal&) {
      return;
    } catch (const EDB3RuntimeError& e) {
      OUTPUTLN("** Error: " + e.Message());
    }
  }
}

void TDB3Interpreter::RUNLINE(const std::string& ALINE) {
  EXECLINE(uDB3Interp::STRIPCOMMENT(Text::Trim(ALINE)));
}

// Dispatch of one prepared line:
// 1. Leading blanks go; an empty line does nothing.
// 2. "?" and "??" print; 3. "@" positions; 4. "*" and "&&" lines are comments.
// 5. The leading word selects the command (whole words only).
// 6. Any other word: EXIT or LOOP inside a running loop, else an assignment.
void TDB3Interpreter::EXECLINE(const std::string& LINE) {
  size_t i = 0;
  while (i < LINE.size() && is_blank(LINE[i])) ++i;
  if (i >= LINE.size()) return;
  std::string_view s = std::string_view(LINE).substr(i);
  if (s[0] == '?') {
    if (s.size() > 1 && s[1] == '?')
      EXECPRINT("??", Text::Trim(s.substr(2)));
    else
      EXECPRINT("?", Text::Trim(s.substr(1)));
    return;
  }
  if (s[0] == '@') {
    EXECAT(Text::Trim(s.substr(1)));
    return;
  }
  if (s[0] == '*' || starts_with(s, "&&")) return;

  std::string rest(s);
  std::string word = uDB3Interp::TRIMKEYWORD(rest);
  const Cmd cmd = find_command(word);
  if (cmd != Cmd::kNone) {
    run_command(static_cast<uint8_t>(cmd), rest);
    return;
  }
  if (active_loops_ > 0 && word.size() == 4) {
    if (word == "EXIT") throw EDB3ExitSignal("EXIT");
    if (word == "LOOP") throw EDB3LoopSignal("LOOP");
  }
  assign(s, word);
}

void TDB3Interpreter::run_command(uint8_t cmd, const std::string& rest) {
  switch (static_cast<Cmd>(cmd)) {
    case Cmd::kCls:
      Console::ClrScr();
      return;
    case Cmd::kColor:
      EXECCOLOR(rest);
      return;
    case Cmd::kSay:
      EXECPRINT("?", rest);
      return;
    case Cmd::kUse:
      EXECUSE(rest);
      return;
    case Cmd::kClose:
      EXECCLOSE(rest);
      return;
    case Cmd::kGo:
      EXECGO(rest);
      return;
    case Cmd::kSkip:
      EXECSKIP(rest);
      return;
    case Cmd::kLocate:
      EXECLOCATE(rest);
      return;
    case Cmd::kSeek:
      EXECSEEK(rest);
      return;
    case Cmd::kFind:
      EXECFIND(rest);
      return;
    case Cmd::kList:
      EXECLIST(rest);
      return;
    case Cmd::kDisplay:
      EXECDISPLAY(rest);
      return;
    case Cmd::kAppend:
      EXECAPPEND(rest);
      return;
    case Cmd::kReplace:
      EXECREPLACE(rest);
      return;
    case Cmd::kDelete:
      EXECDELETE(rest);
      return;
    case Cmd::kRecall:
      EXECRECALL(rest);
      return;
    case Cmd::kPack:
      EXECPACK(rest);
      return;
    case Cmd::kZap:
      EXECZAP(rest);
      return;
    case Cmd::kCopy:
      EXECCOPY(rest);
      return;
    case Cmd::kSort:
      EXECSORT(rest);
      return;
    case Cmd::kIndex:
      EXECINDEX(rest);
      return;
    case Cmd::kReindex:
      EXECREINDEX(rest);
      return;
    case Cmd::kStore:
      EXECSTORE(rest);
      return;
    case Cmd::kRelease:
      EXECRELEASE(rest);
      return;
    case Cmd::kClear:
      EXECCLEAR(rest);
      return;
    case Cmd::kAccept:
      EXECACCEPT(rest);
      return;
    case Cmd::kInput:
      EXECINPUT(rest);
      return;
    case Cmd::kWait:
      EXECWAIT(rest);
      return;
    case Cmd::kSet:
      EXECSET(rest);
      return;
    case Cmd::kIf:
      EXECIF(rest);
      return;
    case Cmd::kDo:
      EXECDO(rest);
      return;
    case Cmd::kFor:
      EXECFOR(rest);
      return;
    case Cmd::kRead:
      EXECREAD(rest);
      return;
    case Cmd::kReturn:
      EXECRETURN(rest);
      return;
    case Cmd::kQuit:
      EXECQUIT(rest);
      return;
    case Cmd::kEject:
      EXECEJECT(rest);
      return;
    case Cmd::kNote:
      return;
    case Cmd::kNone:
      return;
  }
}

namespace {

enum class line_action : uint8_t {
  nothing,
  general,
  command,
  if_cond,
  do_while,
  assignment,
  unknown
};

}  // namespace

// The dispatch of EXECLINE taken apart once for a kept line: its steps give the same
// decision for the same text every time, only the variable test of an assignment and
// the loop state are looked at on each execution.
void TDB3Interpreter::decide(line_entry& e) {
  e.decided = true;
  const std::string& line = e.text;
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  e.action = static_cast<uint8_t>(line_action::nothing);
  if (i >= line.size()) return;
  const std::string_view s = std::string_view(line).substr(i);
  if (s[0] == '?' || s[0] == '@') {
    e.action = static_cast<uint8_t>(line_action::general);
    return;
  }
  if (s[0] == '*' || starts_with(s, "&&")) return;
  std::string rest(s);
  e.word = uDB3Interp::TRIMKEYWORD(rest);
  const Cmd cmd = find_command(e.word);
  if (cmd == Cmd::kIf) {
    e.action = static_cast<uint8_t>(line_action::if_cond);
    e.expr_text = Text::Trim(rest);
    return;
  }
  if (cmd == Cmd::kDo) {
    std::string after = rest;
    if (uDB3Interp::TRIMKEYWORD(after) == "WHILE") {
      e.action = static_cast<uint8_t>(line_action::do_while);
      e.expr_text = Text::Trim(after);
      return;
    }
  }
  if (cmd != Cmd::kNone) {
    e.action = static_cast<uint8_t>(line_action::command);
    e.cmd = static_cast<uint8_t>(cmd);
    e.rest = std::move(rest);
    return;
  }
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos) {
    e.action = static_cast<uint8_t>(line_action::unknown);
    return;
  }
  e.action = static_cast<uint8_t>(line_action::assignment);
  e.name = Text::Trim(s.substr(0, eq));
  e.expr_text = Text::Trim(s.substr(eq + 1));
  e.name_from_a = !e.name.empty() && static_cast<unsigned char>(Text::UpChar(e.name[0])) >= 65;
}

// EXECLINE of the entry's text, with the decisions kept.
void TDB3Interpreter::exec_entry(line_entry& e) {
  if (!e.kept) {
    EXECLINE(e.text);
    return;
  }
  if (!e.decided) decide(e);
  ++executing_;
  ScopeGuard::on_exit done([this]() noexcept { --executing_; });
  switch (static_cast<line_action>(e.action)) {
    case line_action::nothing:
      return;
    case line_action::general:
      EXECLINE(e.text);
      return;
    case line_action::command:
      run_command(e.cmd, e.rest);
      return;
    case line_action::if_cond:
      run_if_branch(slot_holds(e.expr, e.expr_text));
      return;
    case line_action::do_while:
      do_while(e.expr_text, &e);
      return;
    case line_action::assignment:
    case line_action::unknown:
      break;
  }
  if (active_loops_ > 0 && e.word.size() == 4) {
    if (e.word == "EXIT") throw EDB3ExitSignal("EXIT");
    if (e.word == "LOOP") throw EDB3LoopSignal("LOOP");
  }
  if (static_cast<line_action>(e.action) == line_action::unknown)
    throw EDB3RuntimeError("Unknown command: %s", e.word);
  if (e.name_from_a || FVARS->index_of(e.name, e.hint) >= 0) {
    // Arithmetic on numbers alone is computed without the values in between.
    if (const TDB3PreparedExpr* tree = slot_tree(e.expr, e.expr_text)) {
      TDB3Expr expr(FVARS, FDATASET, this);
      double number;
      if (expr.eval_prepared_number(*tree, number)) {
        FVARS->set_number_var(e.name, number, e.hint);
        return;
      }
    }
    TDB3Value value = eval_slot(e.expr, e.expr_text);
    FVARS->set_var(e.name, std::move(value), e.hint);
    return;
  }
  size_t i = 0;
  while (i < e.text.size() && is_blank(e.text[i])) ++i;
  assign(std::string_view(e.text).substr(i), e.word);
}

// Assignment "name = expression":
// 1. name is the trimmed text before the first "=", the expression the text after it.
// 2. An existing variable, or a name from "A" up, is stored as a memory variable.
// 3. Else the host's variable write event is asked (the expression evaluated once).
// 4. Else the line is an unknown command.
void TDB3Interpreter::assign(std::string_view line, const std::string& word) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) throw EDB3RuntimeError("Unknown command: %s", word);
  std::string name = Text::Trim(std::string_view(line).substr(0, eq));
  std::string expr = Text::Trim(std::string_view(line).substr(eq + 1));
  if (FVARS->VAREXISTS(name) ||
      (!name.empty() && static_cast<unsigned char>(Text::UpChar(name[0])) >= 65)) {
    FVARS->SETVAR(name, EVALVAL(expr));
    return;
  }
  if (FONSETHOSTVAR) {
    bool handled = false;
    TDB3Value value = EVALVAL(expr);
    FONSETHOSTVAR(name, value, handled);
    FVARS->SETVAR(name, value);
    if (handled) return;
  }
  throw EDB3RuntimeError("Unknown command: %s", word);
}

// ---- Output and evaluation -------------------------------------------------------

void TDB3Interpreter::OUTPUT(const std::string& S) {
  if (FONOUTPUT && FSETTINGS.CONSOLE) FONOUTPUT(S);
}

void TDB3Interpreter::OUTPUTLN(const std::string& S) { OUTPUT(S + "\n"); }

void TDB3Interpreter::prepare_slot(expr_slot& slot, const std::string& text) {
  TDB3Lexer::TTokenList tokens = TDB3Lexer::TOKENIZE(text);
  slot.tree = TDB3PreparedExpr::PREPARE(tokens);
  if (slot.tree) {
    slot.cost = slot.tree->cost() + text.size();
  } else {
    // The token texts are at most twice the source text.
    slot.cost = 3 * text.size() + tokens.size() * sizeof(TToken);
    slot.tokens = std::make_shared<const TDB3Lexer::TTokenList>(std::move(tokens));
  }
  slot.ready = true;
}

// A slot not yet prepared belongs to a kept line (the text cache prepares its own before
// use), so its cost counts against the line bound.
const TDB3PreparedExpr* TDB3Interpreter::slot_tree(expr_slot& slot, const std::string& text) {
  if (!slot.ready) {
    prepare_slot(slot, text);
    lines_used_ += slot.cost;
  }
  return slot.tree.get();
}

// A comparison of numbers alone is made without the values in between; it runs no host
// code, so it needs no count of running evaluations either.
bool TDB3Interpreter::slot_holds(expr_slot& slot, const std::string& text) {
  if (const TDB3PreparedExpr* tree = slot_tree(slot, text)) {
    TDB3Expr expr(FVARS, FDATASET, this);
    bool holds;
    if (expr.eval_prepared_comparison(*tree, holds)) return holds;
  }
  return DB3VALUETOBOOL(eval_slot(slot, text));
}

TDB3Value TDB3Interpreter::eval_slot(expr_slot& slot, const std::string& text) {
  slot_tree(slot, text);
  ++evaluating_;
  ScopeGuard::on_exit done([this]() noexcept { --evaluating_; });
  if (slot.tree) {
    TDB3Expr expr(FVARS, FDATASET, this);
    return expr.EVALPREPARED(*slot.tree);
  }
  TDB3Lexer lexer(slot.tokens);
  TDB3Expr expr(&lexer, FVARS, FDATASET, this);
  return expr.EVALEXPR();
}

TDB3Value TDB3Interpreter::EVALVAL(const std::string& EXPR) {
  if (EXPR.size() > kMaxCachedText) {
    TDB3Lexer lexer(EXPR);
    TDB3Expr expr(&lexer, FVARS, FDATASET, this);
    return expr.EVALEXPR();
  }
  auto found = expr_cache_.find(EXPR);
  if (found == expr_cache_.end()) {
    auto slot = std::make_unique<expr_slot>();
    prepare_slot(*slot, EXPR);
    const size_t cost = slot->cost + EXPR.size() + sizeof(expr_slot);
    if (expr_cache_used_ + cost > kExprCacheBytes) {
      // A tree of the cache may be under evaluation further up: then this one goes.
      if (evaluating_ > 0) return eval_slot(*slot, EXPR);
      expr_cache_.clear();
      expr_cache_used_ = 0;
    }
    expr_cache_used_ += cost;
    found = expr_cache_.emplace(EXPR, std::move(slot)).first;
  }
  return eval_slot(*found->second, EXPR);
}

std::string TDB3Interpreter::EVALSTR(const std::string& EXPR) {
  return DB3VALUETOSTR(EVALVAL(EXPR));
}

double TDB3Interpreter::EVALNUM(const std::string& EXPR) { return DB3VALUETONUM(EVALVAL(EXPR)); }

bool TDB3Interpreter::EVALBOOL(const std::string& EXPR) { return DB3VALUETOBOOL(EVALVAL(EXPR)); }

std::string TDB3Interpreter::PARSETO(std::string& S) const {
  std::string upper = Text::UpperCase(S);
  size_t p = upper.find(" TO ");
  if (p == std::string::npos) {
    std::string result = Text::Trim(S);
    S.clear();
    return result;
  }
  std::string result = Text::Trim(std::string_view(S).substr(0, p));
  S = Text::Trim(std::string_view(S).substr(p + 4));
  return result;
}

// ---- Variable and console commands -----------------------------------------------

void TDB3Interpreter::EXECSTORE(const std::string& REST) {
  size_t p = Text::UpperCase(REST).find(" TO ");
  if (p == std::string::npos) throw EDB3RuntimeError("STORE requires TO clause");
  TDB3Value value = EVALVAL(Text::Trim(std::string_view(REST).substr(0, p)));
  for (const std::string& name : split_commas(std::string_view(REST).substr(p + 4)))
    if (!name.empty()) FVARS->SETVAR(name, value);
}

void TDB3Interpreter::EXECRELEASE(const std::string& REST) {
  std::string text = Text::Trim(REST);
  std::string upper = Text::UpperCase(text);
  if (upper == "ALL" || upper == "ALL LIKE *") {
    FVARS->CLEARALL();
    return;
  }
  std::string rest = text;
  if (uDB3Interp::TRIMKEYWORD(rest) == "ALL") {
    std::string mode = uDB3Interp::TRIMKEYWORD(rest);
    std::string pattern = Text::Trim(rest);
    if ((mode == "LIKE" || mode == "EXCEPT") && !pattern.empty()) {
      bool like = mode == "LIKE";
      for (int32_t i = FVARS->count() - 1; i >= 0; --i) {
        std::string name = FVARS->name_at(i);
        if (wildcard_match(pattern, name) == like) FVARS->RELEASE(name);
      }
      return;
    }
  }
  for (const std::string& name : split_commas(text))
    if (!name.empty()) FVARS->RELEASE(name);
}

void TDB3Interpreter::EXECCLEAR(const std::string& REST) {
  std::string what = Text::UpperCase(Text::Trim(REST));
  if (what.empty() || what == "ALL") {
    FVARS->CLEARALL();
    OUTPUTLN("");
  } else if (what == "MEMORY") {
    FVARS->CLEARALL();
  }
}

std::string TDB3Interpreter::read_reply(const std::string& prompt) {
  if (FONINPUT) return FONINPUT(prompt);
  OUTPUT(prompt);
  std::string line;
  StdIn::ReadLine(line);
  return line;
}

void TDB3Interpreter::EXECACCEPT(const std::string& REST) {
  size_t p = Text::UpperCase(REST).find(" TO ");
  if (p == std::string::npos) return;
  std::string prompt = Text::Trim(std::string_view(REST).substr(0, p));
  if (prompt.size() >= 2 && (prompt[0] == '"' || prompt[0] == '\'' || prompt[0] == '['))
    prompt = prompt.substr(1, prompt.size() - 2);
  std::string reply = read_reply(prompt);
  FVARS->SETVAR(Text::Trim(std::string_view(REST).substr(p + 4)), DB3MAKESTR(reply));
}

void TDB3Interpreter::EXECINPUT(const std::string& REST) {
  size_t p = Text::UpperCase(REST).find(" TO ");
  if (p == std::string::npos) return;
  std::string prompt = EVALSTR(Text::Trim(std::string_view(REST).substr(0, p)));
  std::string reply = read_reply(prompt);
  TDB3Value value;
  try {
    value = EVALVAL(reply);
  } catch (const Exception&) {
    value = DB3MAKESTR(reply);
  }
  FVARS->SETVAR(Text::Trim(std::string_view(REST).substr(p + 4)), value);
}

void TDB3Interpreter::EXECWAIT(const std::string& REST) {
  std::string prompt = "Press any key to continue...";
  std::string name;
  std::string upper = Text::UpperCase(REST);
  size_t p = upper.find(" TO ");
  if (p != std::string::npos) {
    name = Text::Trim(std::string_view(REST).substr(p + 4));
    std::string before = Text::Trim(std::string_view(REST).substr(0, p));
    if (!before.empty()) prompt = EVALSTR(before);
  } else if (upper.size() > 2 && starts_with(upper, "TO") && is_blank(upper[2])) {
    name = Text::Trim(std::string_view(REST).substr(3));
  } else {
    std::string text = Text::Trim(REST);
    if (!text.empty()) prompt = EVALSTR(text);
  }
  std::string reply = read_reply(prompt);
  if (!name.empty()) FVARS->SETVAR(name, DB3MAKESTR(reply.substr(0, reply.empty() ? 0 : 1)));
}

// "?" and "??": items split at commas outside texts and parentheses, each evaluated and
// its text joined to the others with nothing between. A text ends only at its own
// delimiter, so "it's" or [a "b", c] stay whole items.
void TDB3Interpreter::EXECPRINT(const std::string& PREFIX, const std::string& REST) {
  bool line_end = PREFIX == "?";
  if (REST.empty()) {
    OUTPUT(line_end ? "\n" : "");
    return;
  }
  std::string out;
  char closer = 0;  // the delimiter that ends the text being scanned, 0 outside texts
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= REST.size(); ++i) {
    bool ends_item = i == REST.size();
    if (!ends_item) {
      char c = REST[i];
      if (closer != 0) {
        if (c == closer) closer = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        closer = c;
        continue;
      }
      if (c == '[') {
        closer = ']';
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') --depth;
      ends_item = c == ',' && depth == 0;
    }
    if (!ends_item) continue;
    std::string item = Text::Trim(std::string_view(REST).substr(start, i - start));
    start = i + 1;
    if (!item.empty()) out += DB3VALUETOSTR(EVALVAL(item));
  }
  if (line_end)
    OUTPUTLN(out);
  else
    OUTPUT(out);
}

// "@ row, col [SAY expression [GET variable [PICTURE ...] [RANGE ...]]]".
void TDB3Interpreter::EXECAT(const std::string& REST) {
  size_t comma = REST.find(',');
  if (comma == std::string::npos) {
    OUTPUTLN("@ syntax error");
    return;
  }
  int32_t row = round_to_int32(EVALNUM(Text::Trim(std::string_view(REST).substr(0, comma))));
  std::string after = REST.substr(comma + 1);
  std::string upper = Text::UpperCase(after);
  size_t say = upper.find(" SAY ");
  if (say == std::string::npos) {
    int32_t col = round_to_int32(EVALNUM(Text::Trim(after)));
    OUTPUTLN(Format("[CLEAR @ %d,%d]", row, col));
    return;
  }
  int32_t col = round_to_int32(EVALNUM(after.substr(0, say)));
  std::string say_part = Text::Trim(std::string_view(after).substr(say + 5));
  std::string expr = say_part;
  std::string get_var;
  size_t get = Text::UpperCase(say_part).find(" GET ");
  if (get != std::string::npos) {
    expr = Text::Trim(std::string_view(say_part).substr(0, get));
    get_var = Text::Trim(std::string_view(say_part).substr(get + 5));
    for (std::string_view clause : {" PICTURE ", " RANGE "}) {
      size_t cut = Text::UpperCase(get_var).find(clause);
      if (cut != std::string::npos) get_var = Text::Trim(std::string_view(get_var).substr(0, cut));
    }
  }
  TDB3Value value = EVALVAL(expr);
  Console::GotoXY(static_cast<uint8_t>(col), static_cast<uint8_t>(row));
  OUTPUT(DB3VALUETOSTR(value));
  if (get != std::string::npos) OUTPUT("  [GET: " + get_var + "]");
  OUTPUT("\n");
}

void TDB3Interpreter::EXECCOLOR(const std::string& REST) {
  if (REST.empty()) return;
  std::string rest = REST;
  std::string fore = PARSEKEYWORD(rest);
  if (fore.empty()) return;
  Console::TextColor(word_to_byte(fore, 14));
  if (!rest.empty() && rest[0] == ',') rest.erase(0, 1);
  rest = Text::Trim(rest);
  std::string back = PARSEKEYWORD(rest);
  if (!back.empty()) Console::TextBackground(word_to_byte(back, 0));
}

void TDB3Interpreter::EXECREAD(const std::string&) {
  OUTPUTLN("[READ - full-screen GET processing]");
}

void TDB3Interpreter::EXECEJECT(const std::string&) { OUTPUTLN("\f"); }

// SET option [value]: a switch is on exactly when the value is ON.
void TDB3Interpreter::EXECSET(const std::string& REST) {
  std::string rest = REST;
  std::string option = PARSEKEYWORD(rest);
  std::string value = Text::UpperCase(Text::Trim(rest));
  bool on = value == "ON";
  // The text after the option's next word (in these options that word is TO).
  auto after_word = [&rest]() {
    std::string r = rest;
    uDB3Interp::TRIMKEYWORD(r);
    return r;
  };
  TDB3Settings& s = FSETTINGS;
  if (option == "BELL") {
    s.BELL = on;
  } else if (option == "CENTURY") {
    s.CENTURY = on;
  } else if (option == "COLOR") {
    s.COLOR = on;
  } else if (option == "CONFIRM") {
    s.CONFIRM = on;
  } else if (option == "CONSOLE") {
    s.CONSOLE = on;
  } else if (option == "DATE") {
    s.DATEFMT = value;
  } else if (option == "DECIMALS") {
    s.DECIMALS = round_to_int32(EVALNUM(after_word()));
  } else if (option == "DEFAULT") {
    s.PATH = EVALSTR(after_word());
  } else if (option == "DELETED") {
    s.DELETED = on;
  } else if (option == "ECHO") {
    s.ECHO_ = on;
  } else if (option == "ESCAPE") {
    s.ESCAPE = on;
  } else if (option == "EXACT") {
    s.EXACT = on;
  } else if (option == "FILTER") {
    FVARS->SETVAR("__FILTER__", DB3MAKESTR(Text::Trim(after_word())));
    APPLYFILTER();
  } else if (option == "HEADING") {
    s.HEADING = on;
  } else if (option == "INDEX") {
    OUTPUTLN("SET INDEX TO: " + Text::Trim(after_word()) + " - delegate to Morvane");
  } else if (option == "MARGIN") {
    s.MARGIN = round_to_int32(EVALNUM(after_word()));
  } else if (option == "ORDER") {
    OUTPUTLN("SET ORDER TO: " + Text::Trim(after_word()) + " - delegate to Morvane");
  } else if (option == "PATH") {
    std::string text = rest;
    if (uDB3Interp::TRIMKEYWORD(text) != "TO") text = rest;
    s.PATH = EVALSTR(text);
  } else if (option == "PRINT") {
    s.PRINTON = on;
  } else if (option == "STATUS") {
    s.STATUSBAR = on;
  } else if (option == "SPACE") {
    s.SPACE = on;
  } else if (option == "TALK") {
    s.TALK = on;
  } else if (option == "UNIQUE") {
    s.UNIQUE = on;
  } else {
    OUTPUTLN("SET " + option + ": unrecognized option");
  }
}
