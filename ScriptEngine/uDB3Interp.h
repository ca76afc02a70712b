// The line interpreter of the script language. A program is held as its text lines and
// run under a program counter; every line is prepared (trimmed, cut at its "&&" comment,
// joined with its continuation lines) and dispatched by its first word, and every
// expression in it is evaluated from its text. All of that but the evaluation depends on
// the text alone, so it is done once per load of the program and kept, within a bound:
// a loop body costs only its evaluations on every pass.
//
//   TDB3Interpreter interp(nullptr);          // no dataset
//   interp.SETONOUTPUT([](const std::string& s) { StdOut::Write(s); });
//   interp.LOADSCRIPT("x = 1\n? x + 1\n");
//   interp.RUN();                             // prints "2\n"
//
// Errors: a command error (EDB3RuntimeError) inside RUN is printed as "** Error: " and
// the run goes on; RETURN and QUIT end RUN quietly; every other exception (expression
// errors above all) ends RUN and reaches its caller. RUNLINE lets everything through.
//
// The block commands (IF, DO WHILE, FOR) read their bodies through the same program
// counter that RUN uses. A procedure (DO name) runs in a second interpreter that shares
// this one's memory variables.
//
// An interpreter belongs to one thread at a time and is not locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ScriptEngine/uDB3Expr.h"
#include "classlib/Exception.h"

// ---- The host events -------------------------------------------------------------
// An empty std::function is an unset event.
// Output: each piece of text the program prints (only while SET CONSOLE is ON).
using TDB3OutputProc = std::function<void(const std::string& text)>;
// Input: shows the prompt and returns one line typed by the user.
using TDB3InputProc = std::function<std::string(const std::string& prompt)>;
// Host function: NAME upper-cased, the evaluated arguments; the host sets HANDLED to
// make RESULT the call's value.
using TDB3HostFuncEvent = std::function<void(const std::string& NAME, const TDB3ValueList& ARGS,
                                             TDB3Value& RESULT, bool& HANDLED)>;
// The names the host function event serves: true when NAME (upper-cased) is one of
// them. A host that tells its names spares the event every call of another name, and a
// call site that has seen such a name once does not ask again while the set holds.
using TDB3HostFuncNames = std::function<bool(std::string_view NAME)>;
// Host variable read: NAME as written; VALUE (dvNil on entry) counts only when the host
// sets HANDLED.
using TDB3HostVarGetEvent =
    std::function<void(const std::string& NAME, TDB3Value& VALUE, bool& HANDLED)>;
// Host variable write (assignment lines whose name is no memory variable).
using TDB3HostVarSetEvent =
    std::function<void(const std::string& NAME, const TDB3Value& VALUE, bool& HANDLED)>;

// ---- Exceptions --------------------------------------------------------------------
// A command error: the run loop prints it and goes on with the next line.
class EDB3RuntimeError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDB3RuntimeError"; }
  int32_t LINE = 0;  // left 0
};
// RETURN and QUIT end the running program; the run loop catches them.
CLASSLIB_EXCEPTION(EDB3ReturnSignal, Exception);
CLASSLIB_EXCEPTION(EDB3QuitSignal, Exception);
// EXIT and LOOP written inside an IF block within a loop: the loop catches them.
CLASSLIB_EXCEPTION(EDB3ExitSignal, Exception);
CLASSLIB_EXCEPTION(EDB3LoopSignal, Exception);

// ---- SET options -------------------------------------------------------------------
struct TDB3Settings {
  bool DELETED = false;
  bool EXACT = false;
  bool TALK = true;
  bool COLOR = false;
  bool ECHO_ = false;  // ECHO is a termios macro (docs/names.md)
  bool SPACE = true;
  bool BELL = true;
  std::string DATEFMT = "AMERICAN";
  bool CONFIRM = false;
  bool ESCAPE = true;
  bool CENTURY = false;
  int32_t DECIMALS = 2;
  bool STATUSBAR = true;
  bool PRINTON = false;
  bool CONSOLE = true;
  bool HEADING = true;
  bool UNIQUE = false;
  int32_t MARGIN = 0;
  std::string PATH;
  std::string DEFAULTEXT = ".dbf";
};

namespace uDB3Interp {

// Splits the leading word (letters, digits, "_") off S after its leading blanks and
// control characters; returns it upper-cased and leaves S as the rest, left-trimmed.
// The word is empty when S begins with another character.
std::string TRIMKEYWORD(std::string& S);
// The text before the first "&&" with trailing blanks removed; S unchanged without one.
std::string STRIPCOMMENT(std::string_view S);

// Deepest nesting of procedure calls; a deeper DO raises "DO nesting too deep".
inline constexpr int kMaxDoDepth = 64;

}  // namespace uDB3Interp

class TMorvaneDataSet;

class TDB3Interpreter {
 public:
  // CREATE: empty program, a new variable store, default settings, no event set. The
  // dataset is not owned; only a table-engine dataset or nullptr may be handed in.
  explicit TDB3Interpreter(TDataSet* ADATASET);
  ~TDB3Interpreter();  // DESTROY
  TDB3Interpreter(const TDB3Interpreter&) = delete;
  TDB3Interpreter& operator=(const TDB3Interpreter&) = delete;

  // ---- Properties ----
  TDataSet* DATASET() const { return FDATASET; }
  void SETDATASET(TDataSet* v) { FDATASET = v; }
  TDB3VarStore* VARS() const { return FVARS; }
  TDB3Settings& SETTINGS() { return FSETTINGS; }
  const TDB3Settings& SETTINGS() const { return FSETTINGS; }
  void SETSETTINGS(const TDB3Settings& v) { FSETTINGS = v; }
  const TDB3OutputProc& ONOUTPUT() const { return FONOUTPUT; }
  void SETONOUTPUT(TDB3OutputProc v) { FONOUTPUT = std::move(v); }
  const TDB3InputProc& ONINPUT() const { return FONINPUT; }
  void SETONINPUT(TDB3InputProc v) { FONINPUT = std::move(v); }
  const std::string& SCRIPTDIR() const { return FSCRIPTDIR; }
  void SETSCRIPTDIR(std::string v) { FSCRIPTDIR = std::move(v); }
  const TDB3HostFuncEvent& ONHOSTFUNCTION() const { return FONHOSTFUNCTION; }
  // A new event serves names not yet told: every call asks it until set_host_function_names.
  void SETONHOSTFUNCTION(TDB3HostFuncEvent v);
  // The names the event serves, told again (with the same or a new NAMES) whenever that
  // set changes; an empty NAMES means every call asks the event. Calls of a name not
  // served go straight to the built-ins; the event is still asked first for the others.
  void set_host_function_names(TDB3HostFuncNames names);
  // For the evaluator: whether a call of NAME asks the host function event first. HINT,
  // kept by the call site, holds the answer while the host's set of functions is the
  // one it was given for; it may be null.
  bool asks_host_function(std::string_view name, uDB3Expr::host_func_hint* hint) const {
    if (!FONHOSTFUNCTION) return false;
    if (!host_function_names_) return true;
    if (hint == nullptr) return host_function_names_(name);
    if (hint->generation != host_functions_generation_) {
      hint->served = host_function_names_(name);
      hint->generation = host_functions_generation_;
    }
    return hint->served;
  }
  const TDB3HostVarGetEvent& ONGETHOSTVAR() const { return FONGETHOSTVAR; }
  void SETONGETHOSTVAR(TDB3HostVarGetEvent v) { FONGETHOSTVAR = std::move(v); }
  const TDB3HostVarSetEvent& ONSETHOSTVAR() const { return FONSETHOSTVAR; }
  void SETONSETHOSTVAR(TDB3HostVarSetEvent v) { FONSETHOSTVAR = std::move(v); }

  // ---- Loading and the program counter ----
  // Replaces the program with the text split at CR LF, LF or CR; resets the counter.
  void LOADSCRIPT(std::string_view ASOURCE);
  // The same from a file; SCRIPTDIR becomes the file's directory with its "/".
  // Raises EInOutError when the file cannot be read.
  void LOADSCRIPTFILE(const std::string& AFILENAME);
  bool ATEND() const { return FCURLINE < 0 || static_cast<size_t>(FCURLINE) >= FLINES.size(); }
  std::string GETLINE() const;  // raw line at the counter, empty at the end
  void NEXTLINE();
  void PEEKAHEADLINE(std::string& S, int32_t& IDX) const;
  // The prepared line at the counter, moved past, with continuation lines joined.
  std::string GETLINEWITHCONTINUATION();

  // ---- Running ----
  void RUN();
  void RUNLINE(const std::string& ALINE);
  void EXECLINE(const std::string& LINE);

  // ---- Output and evaluation ----
  void OUTPUT(const std::string& S);
  void OUTPUTLN(const std::string& S);
  // Evaluates one expression text (a fresh evaluator each time). Raises
  // EDB3ExprError and the arithmetic errors.
  TDB3Value EVALVAL(const std::string& EXPR);
  std::string EVALSTR(const std::string& EXPR);
  double EVALNUM(const std::string& EXPR);
  bool EVALBOOL(const std::string& EXPR);

  // ---- Text helpers ----
  std::string PARSEKEYWORD(std::string& S) const { return uDB3Interp::TRIMKEYWORD(S); }
  // Splits S at its first " TO " (any case): returns the trimmed text before it and
  // leaves S as the trimmed text after; without one returns trimmed S, S empty.
  std::string PARSETO(std::string& S) const;

  // ---- Variable, console and SET commands ----
  void EXECSTORE(const std::string& REST);
  void EXECRELEASE(const std::string& REST);
  void EXECCLEAR(const std::string& REST);
  void EXECACCEPT(const std::string& REST);
  void EXECINPUT(const std::string& REST);
  void EXECWAIT(const std::string& REST);
  void EXECSET(const std::string& REST);
  void EXECCOLOR(const std::string& REST);
  void EXECREAD(const std::string& REST);
  void EXECEJECT(const std::string& REST);
  void EXECAT(const std::string& REST);
  void EXECPRINT(const std::string& PREFIX, const std::string& REST);

  // ---- Control flow and procedures ----
  void EXECIF(const std::string& REST);
  void EXECDO(const std::string& REST);
  void EXECDOWHILE(const std::string& REST);
  void EXECFOR(const std::string& REST);
  void EXECRETURN(const std::string& REST);
  void EXECQUIT(const std::string& REST);
  int32_t SKIPTOMATCHINGENDIF(int32_t STARTLINE) const;
  int32_t SKIPTOMATCHINGENDDO(int32_t STARTLINE) const;
  int32_t SKIPTOMATCHINGNEXT(int32_t STARTLINE) const;

  // ---- Table commands ----
  void EXECUSE(const std::string& REST);
  void EXECCLOSE(const std::string& REST);
  void EXECGO(const std::string& REST);
  void EXECSKIP(const std::string& REST);
  void EXECLOCATE(const std::string& REST);
  void EXECSEEK(const std::string& REST);
  void EXECFIND(const std::string& REST);
  void EXECLIST(const std::string& REST);
  void EXECDISPLAY(const std::string& REST);
  void EXECAPPEND(const std::string& REST);
  void EXECREPLACE(const std::string& REST);
  void EXECDELETE(const std::string& REST);
  void EXECRECALL(const std::string& REST);
  void EXECPACK(const std::string& REST);
  void EXECZAP(const std::string& REST);
  void EXECCOPY(const std::string& REST);
  void EXECSORT(const std::string& REST);
  void EXECINDEX(const std::string& REST);
  void EXECREINDEX(const std::string& REST);
  void REPLACEFIELD(const std::string& FIELDNAME, const std::string& EXPRSTR);
  void APPLYFILTER();

 private:
  static uint64_t new_host_functions_generation();

  // A procedure's interpreter: works on the caller's store and copies of its settings,
  // output and input events and script directory; no host events.
  TDB3Interpreter(TDB3Interpreter& caller, int do_depth);

  // One expression text of a line, prepared on its first evaluation: the tree, or the
  // tokens when the text does not parse (it is then parsed while evaluated every time,
  // so its error comes as it always came).
  struct expr_slot {
    bool ready = false;
    std::unique_ptr<TDB3PreparedExpr> tree;
    std::shared_ptr<const TDB3Lexer::TTokenList> tokens;
    size_t cost = 0;
  };
  // A program line as read at the counter: prepared, joined with its continuation lines,
  // and on its first execution dispatched, with the expression it evaluates prepared.
  // Kept per start line while the program stays loaded (FLINES does not change between
  // loads), within kLineCacheBytes; a line past that bound is read afresh each time.
  struct line_entry {
    std::string text;    // prepared and joined
    int32_t next = 0;    // the counter after reading it
    uint16_t block = 0;  // the block words it begins with (block_word bits)
    bool kept = false;   // held in lines_ (else read afresh each time)
    bool decided = false;
    uint8_t action = 0;        // what executing it does (line_action)
    uint8_t cmd = 0;           // the command, for line_action::command
    std::string word;          // the leading word, upper-cased
    std::string rest;          // the text after it
    std::string name;          // assignment: the variable
    bool name_from_a = false;  // its first character is "A" or above, upper-cased
    TDB3VarStore::position_hint hint;
    std::string expr_text;  // assignment expression, IF or DO WHILE condition
    expr_slot expr;
    expr_slot elseif_cond;  // the condition when the line is an ELSEIF
  };
  enum block_word : uint16_t {
    kBlockIf = 1,
    kBlockEndif = 2,
    kBlockElse = 4,
    kBlockElseif = 8,
    kBlockEnddo = 16,
    kBlockLoop = 32,
    kBlockExit = 64,
    kBlockNext = 128,
  };
  static uint16_t block_words(std::string_view text);

  std::string prepared_line(int32_t index);
  void join_continuation(std::string& text);
  // The line at the counter, moved past: the kept entry, or one made in SCRATCH.
  line_entry* read_entry(std::unique_ptr<line_entry>& scratch) {
    const int32_t index = FCURLINE;
    if (index >= 0 && static_cast<size_t>(index) < lines_.size()) {
      if (line_entry* kept = lines_[static_cast<size_t>(index)].get()) {
        FCURLINE = kept->next;
        return kept;
      }
    }
    return read_new_entry(scratch);
  }
  line_entry* read_new_entry(std::unique_ptr<line_entry>& scratch);
  void exec_entry(line_entry& e);
  void decide(line_entry& e);
  void run_command(uint8_t cmd, const std::string& rest);
  TDB3Value eval_slot(expr_slot& slot, const std::string& text);
  // The slot's tree, prepared on first use; null when its text does not parse.
  const TDB3PreparedExpr* slot_tree(expr_slot& slot, const std::string& text);
  // The logical form of the slot's value (a condition).
  bool slot_holds(expr_slot& slot, const std::string& text);
  void prepare_slot(expr_slot& slot, const std::string& text);
  void do_while(const std::string& cond, line_entry* entry);
  void run_if_branch(bool value);
  void run_else_branch();
  bool run_for_body();
  void call_procedure(const std::string& name, const std::string& rest);
  void assign(std::string_view line, const std::string& word);
  std::string read_reply(const std::string& prompt);
  // Table commands: the dataset as a table-engine dataset (nil for another class), the
  // record numbers of a scope, the "Record: " line under TALK, SEEK's search of the
  // first field, one REPLACE on the current record, the deletion mark.
  TMorvaneDataSet* table_dataset() const;
  std::vector<int32_t> scope_records(const std::string& for_cond, const std::string& while_cond);
  void record_line();
  bool seek_first_field(const std::string& key);
  void replace_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
  void mark_deleted(bool deleted);

  std::vector<std::string> FLINES;
  int32_t FCURLINE = 0;
  TDB3VarStore* FVARS = nullptr;  // owned_vars_ or the caller's store (not owned)
  TDataSet* FDATASET = nullptr;   // not owned
  TDB3Settings FSETTINGS;
  TDB3OutputProc FONOUTPUT;
  TDB3InputProc FONINPUT;
  std::string FSCRIPTDIR;
  TDB3HostFuncEvent FONHOSTFUNCTION;
  TDB3HostVarGetEvent FONGETHOSTVAR;
  TDB3HostVarSetEvent FONSETHOSTVAR;
  TDB3HostFuncNames host_function_names_;
  // Renewed (unique in the process, never 0) whenever the host function event or its
  // names are set, so no hint outlives the set it was given for.
  uint64_t host_functions_generation_ = new_host_functions_generation();

  std::unique_ptr<TDB3VarStore> owned_vars_;
  // Prepared form of each line, filled on first use; FLINES never changes between
  // loads, so a line is trimmed and cut at its comment once per load.
  std::vector<std::string> prepared_;
  std::vector<uint8_t> prepared_ok_;
  // Expression texts evaluated by text (EVALVAL) so far, prepared: lexing and parsing
  // a text depend on nothing but the text, so a text is prepared once, not on every
  // pass. Bounded by kExprCacheBytes (texts and trees, roughly counted); emptied when
  // that is reached while no evaluation runs; texts longer than kMaxCachedText are
  // parsed afresh every time.
  static constexpr size_t kExprCacheBytes = size_t{4} << 20;
  static constexpr size_t kMaxCachedText = 2048;
  std::unordered_map<std::string, std::unique_ptr<expr_slot>> expr_cache_;
  size_t expr_cache_used_ = 0;
  int evaluating_ = 0;  // evaluations running in this interpreter
  // The lines read so far, by start line; see line_entry.
  static constexpr size_t kLineCacheBytes = size_t{16} << 20;
  std::vector<std::unique_ptr<line_entry>> lines_;
  size_t lines_used_ = 0;
  // Lines of a program replaced while one of its lines was executing: freed at a load
  // when nothing executes.
  std::vector<std::vector<std::unique_ptr<line_entry>>> retired_;
  int executing_ = 0;     // exec_entry frames running
  int active_loops_ = 0;  // DO WHILE and FOR bodies running in this interpreter
  int do_depth_ = 0;      // procedure nesting of this interpreter
};
