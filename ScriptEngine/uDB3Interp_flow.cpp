// Block commands and procedure calls of TDB3Interpreter. A block reads its body through
// the program counter and leaves the counter after the line that closes it; there is
// no block stack, only the counter and the locals of the running command.
#include <sys/stat.h>

#include "ScriptEngine/uDB3Interp.h"
#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"

using uDB3Expr::DB3VALUETOBOOL;

namespace {

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 32; }

// A block word (given in capitals) at the start of a line, in any letter case, as a
// whole word: what follows it cannot continue a name.
bool is_block_word(std::string_view u, std::string_view word) {
  if (u.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (Text::UpChar(u[i]) != word[i]) return false;
  return u.size() == word.size() || !is_word_char(u[word.size()]);
}

bool is_do_while_line(std::string_view u) {
  if (u.size() < 3 || !is_block_word(u.substr(0, 2), "DO") || !is_blank(u[2])) return false;
  size_t i = 2;
  while (i < u.size() && is_blank(u[i])) ++i;
  return is_block_word(u.substr(i), "WHILE");
}

std::string upper_trim(const std::string& raw) { return Text::UpperCase(Text::Trim(raw)); }

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// How a loop body pass ended.
enum class Pass { kNext, kExit, kEnd };

}  // namespace

uint16_t TDB3Interpreter::block_words(std::string_view text) {
  uint16_t bits = 0;
  if (is_block_word(text, "IF")) bits |= kBlockIf;
  if (is_block_word(text, "ENDIF")) bits |= kBlockEndif;
  if (is_block_word(text, "ELSE")) bits |= kBlockElse;
  if (is_block_word(text, "ELSEIF")) bits |= kBlockElseif;
  if (is_block_word(text, "ENDDO")) bits |= kBlockEnddo;
  if (is_block_word(text, "LOOP")) bits |= kBlockLoop;
  if (is_block_word(text, "EXIT")) bits |= kBlockExit;
  if (is_block_word(text, "NEXT")) bits |= kBlockNext;
  return bits;
}

// ---- Block scanners ----------------------------------------------------------------
// 1. depth := 1 from STARTLINE. 2. Each line, trimmed and upper-cased, opens (+1) or
// closes (-1) a block. 3. The result is the line after the one that brought depth to 0.

int32_t TDB3Interpreter::SKIPTOMATCHINGENDIF(int32_t STARTLINE) const {
  int depth = 1;
  int32_t i = STARTLINE;
  while (i >= 0 && static_cast<size_t>(i) < FLINES.size() && depth > 0) {
    std::string u = upper_trim(FLINES[static_cast<size_t>(i)]);
    ++i;
    if (is_block_word(u, "IF"))
      ++depth;
    else if (is_block_word(u, "ENDIF"))
      --depth;
  }
  return i;
}

int32_t TDB3Interpreter::SKIPTOMATCHINGENDDO(int32_t STARTLINE) const {
  int depth = 1;
  int32_t i = STARTLINE;
  while (i >= 0 && static_cast<size_t>(i) < FLINES.size() && depth > 0) {
    std::string u = upper_trim(FLINES[static_cast<size_t>(i)]);
    ++i;
    if (is_do_while_line(u))
      ++depth;
    else if (is_block_word(u, "ENDDO"))
      --depth;
  }
  return i;
}

int32_t TDB3Interpreter::SKIPTOMATCHINGNEXT(int32_t STARTLINE) const {
  int depth = 1;
  int32_t i = STARTLINE;
  while (i >= 0 && static_cast<size_t>(i) < FLINES.size() && depth > 0) {
    std::string u = upper_trim(FLINES[static_cast<size_t>(i)]);
    ++i;
    if (is_block_word(u, "FOR"))
      ++depth;
    else if (is_block_word(u, "NEXT"))
      --depth;
  }
  return i;
}

// ---- IF ------------------------------------------------------------------------------

void TDB3Interpreter::EXECIF(const std::string& REST) { run_if_branch(EVALBOOL(Text::Trim(REST))); }

// True branch: run lines up to ENDIF; an ELSE or ELSEIF skips the rest of the block.
// False branch: pass over lines, counting nested IFs, up to the ELSEIF, ELSE or ENDIF of
// this level.
void TDB3Interpreter::run_if_branch(bool value) {
  if (value) {
    while (!ATEND()) {
      std::unique_ptr<line_entry> scratch;
      line_entry* line = read_entry(scratch);
      if (line->text.empty()) continue;
      if (line->block & kBlockIf) {
        exec_entry(*line);
      } else if (line->block & kBlockEndif) {
        return;
      } else if (line->block & (kBlockElse | kBlockElseif)) {
        int depth = 1;
        while (!ATEND() && depth > 0) {
          std::string raw = upper_trim(GETLINE());
          NEXTLINE();
          if (is_block_word(raw, "IF"))
            ++depth;
          else if (is_block_word(raw, "ENDIF"))
            --depth;
        }
        return;
      } else {
        exec_entry(*line);
      }
    }
    return;
  }
  int depth = 1;
  while (!ATEND()) {
    std::unique_ptr<line_entry> scratch;
    line_entry* line = read_entry(scratch);
    if (line->block & kBlockIf) {
      ++depth;
    } else if (line->block & kBlockEndif) {
      if (--depth == 0) return;
    } else if (depth == 1 && (line->block & kBlockElseif)) {
      // The condition keeps the case it was written in: its texts are literals.
      const std::string cond = Text::Trim(std::string_view(line->text).substr(6));
      run_if_branch(line->kept ? slot_holds(line->elseif_cond, cond) : EVALBOOL(cond));
      return;
    } else if (depth == 1 && (line->block & kBlockElse)) {
      run_else_branch();
      return;
    }
  }
}

void TDB3Interpreter::run_else_branch() {
  while (!ATEND()) {
    std::unique_ptr<line_entry> scratch;
    line_entry* line = read_entry(scratch);
    if (line->block & kBlockEndif) return;
    if (!line->text.empty()) exec_entry(*line);
  }
}

// ---- DO ----------------------------------------------------------------------------

void TDB3Interpreter::EXECDO(const std::string& REST) {
  std::string rest = REST;
  std::string word = PARSEKEYWORD(rest);
  if (word == "WHILE") {
    EXECDOWHILE(rest);
  } else if (word == "CASE") {
    OUTPUTLN("DO CASE not fully implemented - use IF/ELSEIF");
  } else {
    call_procedure(word, rest);
  }
}

// DO WHILE:
// 1. The condition text and the first body line are kept.
// 2. A false condition skips past the matching ENDDO.
// 3. A pass runs the body up to ENDDO or LOOP (back to 2) or EXIT (past the ENDDO).
// 4. EXIT and LOOP raised from a nested IF act the same; the end of the program inside
//    the body ends the loop.
void TDB3Interpreter::EXECDOWHILE(const std::string& REST) { do_while(Text::Trim(REST), nullptr); }

// The condition is evaluated through the DO WHILE line's kept entry when there is one.
void TDB3Interpreter::do_while(const std::string& cond, line_entry* entry) {
  int32_t start = FCURLINE;
  // A running loop body is counted, so EXIT and LOOP inside nested blocks reach it.
  ++active_loops_;
  ScopeGuard::on_exit loop_ended([this]() noexcept { --active_loops_; });
  for (;;) {
    const bool holds = entry != nullptr ? slot_holds(entry->expr, cond) : EVALBOOL(cond);
    if (!holds) {
      FCURLINE = SKIPTOMATCHINGENDDO(start);
      return;
    }
    FCURLINE = start;
    Pass pass = Pass::kEnd;
    try {
      while (!ATEND()) {
        std::unique_ptr<line_entry> scratch;
        line_entry* line = read_entry(scratch);
        if (line->text.empty()) continue;
        if (line->block & (kBlockEnddo | kBlockLoop)) {
          pass = Pass::kNext;
          break;
        }
        if (line->block & kBlockExit) {
          pass = Pass::kExit;
          break;
        }
        exec_entry(*line);
      }
    } catch (const EDB3ExitSignal&) {
      pass = Pass::kExit;
    } catch (const EDB3LoopSignal&) {
      pass = Pass::kNext;
    }
    if (pass == Pass::kExit) {
      FCURLINE = SKIPTOMATCHINGENDDO(FCURLINE);
      return;
    }
    if (pass == Pass::kEnd) return;
  }
}

// ---- FOR ---------------------------------------------------------------------------

// One pass of a FOR body: lines up to NEXT, EXIT or the end of the program.
bool TDB3Interpreter::run_for_body() {
  while (!ATEND()) {
    std::unique_ptr<line_entry> scratch;
    line_entry* line = read_entry(scratch);
    if (line->text.empty()) continue;
    if (line->block & kBlockNext) return true;
    if (line->block & kBlockExit) throw EDB3ExitSignal("EXIT");
    exec_entry(*line);
  }
  return false;
}

// FOR var = start TO end [STEP step]:
// 1. Without "=" the line is a syntax error.
// 2. Split the variable, start, end and step texts (step 1 by default).
// 3. Evaluate start, end, step in this order; a zero step is refused.
// 4. Store start; the body begins at the counter.
// 5. While the counter is within the range: store it, run the body, add the step.
// 6. An empty range skips the body past its NEXT.
// 7. The variable keeps the last value that ran the body.
void TDB3Interpreter::EXECFOR(const std::string& REST) {
  size_t eq = REST.find('=');
  if (eq == std::string::npos) {
    OUTPUTLN("FOR: syntax error");
    return;
  }
  std::string name = Text::Trim(std::string_view(REST).substr(0, eq));
  std::string rest = REST.substr(eq + 1);
  std::string start_text = PARSETO(rest);
  rest = Text::Trim(rest);
  std::string end_text = rest;
  std::string step_text = "1";
  size_t step_at = Text::UpperCase(rest).find(" STEP ");
  if (step_at != std::string::npos) {
    end_text = Text::Trim(std::string_view(rest).substr(0, step_at));
    step_text = Text::Trim(std::string_view(rest).substr(step_at + 6));
  }
  double start = EVALNUM(start_text);
  double end = EVALNUM(end_text);
  double step = EVALNUM(step_text);
  if (step == 0) {
    OUTPUTLN("FOR: step cannot be zero");
    return;
  }
  FVARS->SETVAR(name, uDB3Expr::DB3MAKENUM(start));
  int32_t body = FCURLINE;
  if ((step > 0 && start > end) || (step < 0 && start < end)) {
    int depth = 1;
    while (!ATEND() && depth > 0) {
      std::string u = upper_trim(GETLINE());
      NEXTLINE();
      if (is_block_word(u, "FOR"))
        ++depth;
      else if (is_block_word(u, "NEXT"))
        --depth;
    }
    return;
  }
  // A running loop body is counted, so EXIT and LOOP inside nested blocks reach it.
  ++active_loops_;
  ScopeGuard::on_exit loop_ended([this]() noexcept { --active_loops_; });
  double counter = start;
  TDB3VarStore::position_hint hint;
  while ((step > 0 && counter <= end) || (step < 0 && counter >= end)) {
    FVARS->set_number_var(name, counter, hint);
    FCURLINE = body;
    bool reached_next = false;
    try {
      reached_next = run_for_body();
    } catch (const EDB3ExitSignal&) {
      FCURLINE = SKIPTOMATCHINGNEXT(FCURLINE);
      return;
    } catch (const EDB3LoopSignal&) {
      reached_next = true;
    }
    if (!reached_next) return;  // the program ended inside the body
    counter = Numbers::Add(counter, step);
  }
}

// ---- Procedures, RETURN, QUIT ------------------------------------------------------

// DO name [WITH arguments]:
// 1. The WITH clause follows the name; its text is split at every comma.
// 2. The file is SCRIPTDIR + name + ".prg", else ".PRG"; neither: a message.
// 3. A procedure interpreter shares the store and copies the settings.
// 4. The arguments, evaluated here, become _PARM1, _PARM2, ...
// 5. The file is loaded and run; the procedure interpreter goes whatever happens.
void TDB3Interpreter::call_procedure(const std::string& name, const std::string& rest) {
  if (do_depth_ + 1 > uDB3Interp::kMaxDoDepth) throw EDB3RuntimeError("DO nesting too deep");
  std::string spaced = " " + Text::UpperCase(rest);
  size_t with = spaced.find(" WITH ");
  std::string path = FSCRIPTDIR + name + ".prg";
  if (!file_exists(path)) {
    path = FSCRIPTDIR + name + ".PRG";
    if (!file_exists(path)) {
      OUTPUTLN("** File not found: " + path);
      return;
    }
  }
  TDB3Interpreter proc(*this, do_depth_ + 1);
  if (with != std::string::npos) {
    std::string args = Text::Trim(std::string_view(rest).substr(with + 5));
    size_t start = 0;
    int index = 1;
    for (;;) {
      size_t comma = args.find(',', start);
      std::string piece = Text::Trim(std::string_view(args).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      FVARS->SETVAR("_PARM" + std::to_string(index++), EVALVAL(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  proc.LOADSCRIPTFILE(path);
  proc.RUN();
}

void TDB3Interpreter::EXECRETURN(const std::string& REST) {
  std::string text = Text::Trim(REST);
  if (!text.empty()) FVARS->SETVAR("_RETVAL", EVALVAL(text));
  throw EDB3ReturnSignal("RETURN");
}

void TDB3Interpreter::EXECQUIT(const std::string&) { throw EDB3QuitSignal("QUIT"); }
