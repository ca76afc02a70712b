// Values, memory variables and the expression evaluator of the script language.
//
// Every value the language handles is one TDB3Value, built with the makers
// (uDB3Expr::DB3MAKESTR ... DB3MAKENIL) and read through the conversions
// (DB3VALUETOSTR, DB3VALUETONUM, DB3VALUETOBOOL). Memory variables live in a
// TDB3VarStore. One TDB3Expr evaluates one expression text while it parses it:
//
//   TDB3Lexer lexer(text);
//   TDB3Expr expr(&lexer, &vars, dataset, interp);   // makes interp the current one
//   TDB3Value v = expr.EVALEXPR();
//
// A text evaluated again and again is better made into a TDB3PreparedExpr once and
// evaluated from that (TDB3Expr::EVALPREPARED), with the same results; the interpreter
// does so for every text it evaluates.
//
// Names resolve to memory variables, then host variables, then dataset fields; function
// calls go to the host first, then to the built-in functions.
//
// Of the interpreter (TDB3Interpreter, uDB3Interp, which also declares the host event
// types) the evaluator reads only ONHOSTFUNCTION (with asks_host_function), ONGETHOSTVAR and
// SETTINGS().CENTURY.
// The dataset is the class library's generic TDataSet; only the field lookup and the
// dataset functions touch it.
//
// Errors: syntax errors, argument-count errors and unknown functions raise
// EDB3ExprError; floating-point failures raise EZeroDivide, EOverflow or EInvalidOp
// (classlib/Exception.h); errors of host events pass through unchanged.
// Threads: one evaluator, lexer and store per thread at a time; FCURRENTINTERP is
// process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ScriptEngine/uDB3Lexer.h"
#include "classlib/Exception.h"

class TDataSet;         // classlib: the generic dataset
class TDB3Interpreter;  // uDB3Interp

enum TDB3ValueKind : uint8_t { dvChar, dvNumeric, dvLogical, dvDate, dvNil };
static_assert(dvChar == 0 && dvNil == 4);

// A script value, copied by value. Only the field named by KIND carries the value; the
// makers leave every other field empty, and the date functions rely on it (a value of
// another kind reads as day 0 there).
struct TDB3Value {
  TDB3ValueKind KIND = dvNil;
  std::string STR;    // dvChar: any bytes
  double NUM = 0;     // dvNumeric
  bool BOOL = false;  // dvLogical
  double DATE = 0;    // dvDate: days since 30 December 1899; a fraction is ignored
};

using TDB3ValueList = std::vector<TDB3Value>;

CLASSLIB_EXCEPTION(EDB3ExprError, Exception);

namespace uDB3Expr {

// The interpreter of the most recently created evaluator; it chooses the date form
// (SET CENTURY) of DB3VALUETOSTR. Null before the first evaluator and after that
// interpreter is destroyed: dates then print with two-digit years, the default.
// Not owned.
extern TDB3Interpreter* FCURRENTINTERP;
// TDB3Interpreter's destructor calls this so FCURRENTINTERP never dangles.
void forget_interp(const TDB3Interpreter* interp);

TDB3Value DB3MAKESTR(std::string_view S);
// The same without a copy of a text the caller hands over (a built text is moved in).
TDB3Value DB3MAKESTR(std::string&& S);
TDB3Value DB3MAKESTR(const std::string& S);
TDB3Value DB3MAKESTR(const char* S);
TDB3Value DB3MAKENUM(double N);
TDB3Value DB3MAKEBOOL(bool B);
TDB3Value DB3MAKEDATE(double D);
TDB3Value DB3MAKENIL();

// Text form: text unchanged; numbers in 15 significant digits (whole numbers exactly,
// fixed notation for decimal exponents -5..14, else "1.23E-7"); ".T."/".F."; dates
// "MM-DD-YY" or "MM-DD-YYYY" by SET CENTURY; nil empty.
std::string DB3VALUETOSTR(const TDB3Value& V);
// Number form: trimmed text read as a whole decimal number, else 0 (the words Inf and
// Nan raise EOverflow / EInvalidOp, as special values are errors here); logical 1/0;
// the day number of a date; nil 0.
double DB3VALUETONUM(const TDB3Value& V);
// Logical form: non-blank text; non-zero number; the logical; dates and nil false.
bool DB3VALUETOBOOL(const TDB3Value& V);
// "=": decided by the left operand's kind (not symmetric); nil equals only nil.
bool DB3VALUESEQUAL(const TDB3Value& A, const TDB3Value& B);
// "<" etc.: sign of A against B by A's kind; logical and nil compare as equal.
int32_t DB3COMPAREVALUES(const TDB3Value& A, const TDB3Value& B);

// The text of a number as DB3VALUETOSTR writes it.
std::string number_text(double N);
// "MM-DD-YYYY" or "MM-DD-YY" of a day number.
std::string date_text(double D, bool century);

// Argument count check of the built-in functions: raises EDB3ExprError
// "Function %s expects %d-%d arguments, got %d".
[[noreturn]] void raise_argument_count(std::string_view name, int min, int max, int count);
inline void CHECKARGS(std::string_view NAME, const TDB3ValueList& ARGS, int MIN, int MAX) {
  const int count = static_cast<int>(ARGS.size());
  if (count < MIN || count > MAX) raise_argument_count(NAME, MIN, MAX, count);
}

// Deepest nesting of parentheses and function calls an expression may have; deeper
// input raises EDB3ExprError "Expression too deeply nested". Each level costs a few
// kilobytes of stack in a sanitizer build, and a session thread's stack may be small.
inline constexpr int kMaxNesting = 256;

// Longest text an operator or a built-in function may build (256 MiB); a longer result
// is refused before it is allocated (a typo such as SPACE(1E12), or a doubling loop,
// fails instead of exhausting memory).
inline constexpr int64_t kMaxText = int64_t{1} << 28;
// SRC copied into DST (plain assignment), without the text copy's call when SRC holds
// no text, as numbers, logicals and dates do.
inline void assign_value(TDB3Value& dst, const TDB3Value& src) {
  dst.KIND = src.KIND;
  if (src.STR.empty())
    dst.STR.clear();
  else
    dst.STR = src.STR;
  dst.NUM = src.NUM;
  dst.BOOL = src.BOOL;
  dst.DATE = src.DATE;
}

// Whether the host serves a function name, as a call site last asked, and the
// generation of the host's set of functions that answer holds for (0: never asked).
struct host_func_hint {
  uint64_t generation = 0;
  bool served = true;
};

// Raises ERangeError "Range check error" when length exceeds kMaxText.
void check_text_length(double length);
// The text of left joined to the text of right ("+" with a text operand); the joined
// length is checked against kMaxText before anything is allocated.
TDB3Value join_texts(TDB3Value&& left, const TDB3Value& right);

}  // namespace uDB3Expr

// Memory variables: names matched case-insensitively (ISO-8859-1 fold), kept in order
// of creation with the spelling of their first SETVAR. Owns copies of names and values.
class TDB3VarStore {
 public:
  TDB3VarStore();  // CREATE
  ~TDB3VarStore() = default;
  TDB3VarStore(const TDB3VarStore&) = delete;
  TDB3VarStore& operator=(const TDB3VarStore&) = delete;

  // 0-based position of the name, -1 when absent.
  int32_t INDEXOF(std::string_view NAME) const;
  // Overwrites an existing variable in place, else appends a new one.
  void SETVAR(std::string_view NAME, const TDB3Value& VALUE);
  // True and a copy of the value; False and dvNil when absent.
  bool GETVAR(std::string_view NAME, TDB3Value& VALUE) const;
  // Removes the variable (later ones move down); an absent name does nothing.
  void RELEASE(std::string_view NAME);
  void CLEARALL();
  bool VAREXISTS(std::string_view NAME) const;

  // Read access in order of creation (for listings).
  int32_t count() const { return static_cast<int32_t>(FNAMES.size()); }
  const std::string& name_at(int32_t index) const { return FNAMES[static_cast<size_t>(index)]; }
  const TDB3Value& value_at(int32_t index) const { return FVALUES[static_cast<size_t>(index)]; }

  // Where a name was last found, kept by whoever looks the same name up again and
  // again (a prepared line or expression). It holds while the store's shape, the names
  // and their order, is unchanged: every append, release and clear gives the store a
  // new shape number, unique in the process, so a hint can never be taken for another
  // store's or another moment's.
  struct position_hint {
    uint64_t shape = 0;
    int32_t at = -1;
  };
  // INDEXOF through a hint, which is brought up to date.
  int32_t index_of(std::string_view name, position_hint& hint) const {
    if (hint.shape != shape_) {
      hint.at = INDEXOF(name);
      hint.shape = shape_;
    }
    return hint.at;
  }
  // SETVAR through a hint; the value is moved in.
  void set_var(std::string_view name, TDB3Value&& value, position_hint& hint);
  // SETVAR of a number through a hint, without a value made for it.
  void set_number_var(std::string_view name, double number, position_hint& hint) {
    const int32_t at = index_of(name, hint);
    if (at < 0) {
      set_var(name, uDB3Expr::DB3MAKENUM(number), hint);
      return;
    }
    TDB3Value& slot = FVALUES[static_cast<size_t>(at)];
    slot.KIND = dvNumeric;
    slot.STR.clear();
    slot.NUM = number;
    slot.BOOL = false;
    slot.DATE = 0;
  }

 private:
  void reshape();

  std::vector<std::string> FNAMES;
  std::vector<TDB3Value> FVALUES;
  uint64_t shape_ = 0;
};

// One expression text made into a tree once, for evaluating many times through
// TDB3Expr::EVALPREPARED with the same values, errors and host calls, in the same
// order, as parsing the text while evaluating it. Only a text that parses completely
// is prepared: one with a syntax error (or nested too deeply) is evaluated while it is
// parsed every time, so its error comes where and when it always came. Names, host
// functions and the program are looked at afresh at every evaluation; the tree keeps
// only lookup hints and reusable argument lists, which change while it is evaluated, so
// one thread at a time.
class TDB3PreparedExpr {
 public:
  // The tree of TOKENS (as TDB3Lexer::TOKENIZE gives them), or null when they hold a
  // syntax error.
  static std::unique_ptr<TDB3PreparedExpr> PREPARE(const std::vector<TToken>& TOKENS);
  TDB3PreparedExpr() = default;
  TDB3PreparedExpr(const TDB3PreparedExpr&) = delete;
  TDB3PreparedExpr& operator=(const TDB3PreparedExpr&) = delete;

  // Bytes held, roughly, for the bounds of the caches that keep trees.
  size_t cost() const { return cost_; }

 private:
  friend class TDB3Expr;
  friend class prepared_builder;
  enum class op : uint8_t {
    constant,
    overflow_literal,  // a number literal past the double range
    variable,          // a memory variable, host variable or field
    field,             // alias->field
    call,
    negate,
    logical_not,
    or_chain,
    and_chain,
    relational_chain,
    add_sub_chain,
    mul_div_chain,
    power_chain,
  };
  struct node {
    op kind = op::constant;
    int32_t builtin = -1;         // call: the built-in's row, -1 for none
    TDB3Value value;              // constant
    std::string name;             // variable and field as written, call upper-cased
    std::vector<int32_t> kids;    // operands or arguments, in order
    std::vector<TTokenKind> ops;  // chains: ops[k] joins the value so far and kids[k + 1]
    bool calls_out = false;       // the subtree may run host code
    // Arithmetic on number constants and variables alone (a chain or a negation of
    // such), which eval_number may compute without building values.
    bool numbers_only = false;
    // A comparison of two such operands (not "$").
    bool compares_numbers = false;
    mutable TDB3VarStore::position_hint hint;
    mutable uDB3Expr::host_func_hint host_hint;  // call
    mutable TDB3ValueList args;  // a call's arguments, reused while no call is running
    mutable bool args_busy = false;
  };
  std::vector<node> nodes_;
  int32_t root_ = 0;
  size_t cost_ = 0;
};

// One expression evaluation: a recursive-descent parser that computes while it parses.
// The lexer, store, dataset and interpreter are not owned; the interpreter must be set
// for host events to be asked (a null one means no host events and century OFF).
class TDB3Expr {
 public:
  // CREATE: stores the references, makes AINTERP the current interpreter and reads the
  // first token.
  TDB3Expr(TDB3Lexer* ALEXER, TDB3VarStore* AVARS, TDataSet* ADATASET, TDB3Interpreter* AINTERP);
  // An evaluator for prepared expressions only (no lexer); also makes AINTERP the
  // current interpreter.
  TDB3Expr(TDB3VarStore* AVARS, TDataSet* ADATASET, TDB3Interpreter* AINTERP);
  TDB3Expr(const TDB3Expr&) = delete;
  TDB3Expr& operator=(const TDB3Expr&) = delete;

  // The value of the expression from the current token; tokens after a complete
  // expression are left unread.
  TDB3Value EVALEXPR();
  // Another text, with its own lexer and evaluator on this one's store, dataset and
  // interpreter.
  TDB3Value EVALUATE(std::string_view TEXT);
  // Host function first, then the built-in of that name (NAME upper-cased), else
  // EDB3ExprError "TDB3Expr.CallBuiltin> Unknown function: "%s"".
  TDB3Value CALLBUILTIN(const std::string& NAME, const TDB3ValueList& ARGS);
  // The value of a prepared expression, evaluated on this evaluator's store, dataset
  // and interpreter.
  TDB3Value EVALPREPARED(const TDB3PreparedExpr& P);
  // P's value without the values in between, when P is arithmetic on numbers alone
  // (number constants and memory variables that hold numbers): true and OUT set, with
  // EVALPREPARED's result and errors. False, with nothing evaluated that shows, for
  // any other P or when an operand is no number: EVALPREPARED then gives the value.
  bool eval_prepared_number(const TDB3PreparedExpr& P, double& out);
  // The same for a comparison of two such operands (not "$"); OUT is its logical value.
  bool eval_prepared_comparison(const TDB3PreparedExpr& P, bool& out);

  // The row of NAME (upper-cased) among the built-in functions, -1 for none.
  static int32_t builtin_row(std::string_view NAME);

 private:
  void CONSUME();
  TToken EXPECT(TTokenKind KIND);
  TDB3Value PARSEEXPR();
  TDB3Value PARSEOR();
  TDB3Value PARSEAND();
  TDB3Value PARSENOT();
  TDB3Value PARSERELATIONAL();
  TDB3Value PARSEADDSUB();
  TDB3Value PARSEMULDIV();
  TDB3Value PARSEPOWER();
  TDB3Value PARSEUNARY();
  TDB3Value PARSEPRIMARY();
  TDB3Value GETFIELDVALUE(const std::string& NAME);
  TDB3Value PARSEFUNCTIONCALL(const std::string& NAME);
  TDB3Value resolve_name(const std::string& name, TDB3VarStore::position_hint* hint);
  // The host function, else the built-in of that row, else the unknown-function error;
  // HINT is the call site's (null for none).
  TDB3Value call_function(const std::string& NAME, const TDB3ValueList& ARGS, int32_t row,
                          uDB3Expr::host_func_hint* hint);
  TDB3Value call_builtin_row(const std::string& NAME, const TDB3ValueList& ARGS, int32_t row);
  using builtin_method = TDB3Value (TDB3Expr::*)(const TDB3ValueList&);
  struct builtin_entry {
    std::string_view name;
    builtin_method method;
  };
  // The built-in functions by name, compared in this order; the first equal name runs.
  static std::span<const builtin_entry> builtin_table();
  void eval_into(const TDB3PreparedExpr& p, int32_t at, TDB3Value& out);
  bool number_operand(const TDB3PreparedExpr& p, int32_t at, double& out);
  bool eval_number(const TDB3PreparedExpr& p, const TDB3PreparedExpr::node& n, double& out);
  bool compare_numbers(const TDB3PreparedExpr& p, const TDB3PreparedExpr::node& n, bool& out);
  const TDB3Value& eval_ref(const TDB3PreparedExpr& p, int32_t at, TDB3Value& scratch);
  [[noreturn]] void unexpected_token() const;

  // The built-in functions.
  TDB3Value FNABS(const TDB3ValueList& A);
  TDB3Value FNALLTRIM(const TDB3ValueList& A);
  TDB3Value FNASC(const TDB3ValueList& A);
  TDB3Value FNAT(const TDB3ValueList& A);
  TDB3Value FNBOF(const TDB3ValueList& A);
  TDB3Value FNCDOW(const TDB3ValueList& A);
  TDB3Value FNCHR(const TDB3ValueList& A);
  TDB3Value FNCTOD(const TDB3ValueList& A);
  TDB3Value FNCMONTH(const TDB3ValueList& A);
  TDB3Value FNDATE(const TDB3ValueList& A);
  TDB3Value FNDAY(const TDB3ValueList& A);
  TDB3Value FNDELETED(const TDB3ValueList& A);
  TDB3Value FNDTOC(const TDB3ValueList& A);
  TDB3Value FNDTOS(const TDB3ValueList& A);
  TDB3Value FNDOW(const TDB3ValueList& A);
  TDB3Value FNDOY(const TDB3ValueList& A);
  TDB3Value FNEOF(const TDB3ValueList& A);
  TDB3Value FNEXP(const TDB3ValueList& A);
  TDB3Value FNFCOUNT(const TDB3ValueList& A);
  TDB3Value FNFIELD(const TDB3ValueList& A);
  TDB3Value FNIIF(const TDB3ValueList& A);
  TDB3Value FNINT(const TDB3ValueList& A);
  TDB3Value FNISALPHA(const TDB3ValueList& A);
  TDB3Value FNISBLANK(const TDB3ValueList& A);
  TDB3Value FNISLOWER(const TDB3ValueList& A);
  TDB3Value FNISUPPER(const TDB3ValueList& A);
  TDB3Value FNLEFT(const TDB3ValueList& A);
  TDB3Value FNLEN(const TDB3ValueList& A);
  TDB3Value FNLTRIM(const TDB3ValueList& A);
  TDB3Value FNLOG(const TDB3ValueList& A);
  TDB3Value FNLOWER(const TDB3ValueList& A);
  TDB3Value FNMAX(const TDB3ValueList& A);
  TDB3Value FNMIN(const TDB3ValueList& A);
  TDB3Value FNMOD(const TDB3ValueList& A);
  TDB3Value FNMONTH(const TDB3ValueList& A);
  TDB3Value FNNVL(const TDB3ValueList& A);
  TDB3Value FNRECCOUNT(const TDB3ValueList& A);
  TDB3Value FNRECNO(const TDB3ValueList& A);
  TDB3Value FNREPLICATE(const TDB3ValueList& A);
  TDB3Value FNRIGHT(const TDB3ValueList& A);
  TDB3Value FNROUND(const TDB3ValueList& A);
  TDB3Value FNSPACE(const TDB3ValueList& A);
  TDB3Value FNSQRT(const TDB3ValueList& A);
  TDB3Value FNSTR(const TDB3ValueList& A);
  TDB3Value FNSTUFF(const TDB3ValueList& A);
  TDB3Value FNSUBSTR(const TDB3ValueList& A);
  TDB3Value FNTIME(const TDB3ValueList& A);
  TDB3Value FNTRIM(const TDB3ValueList& A);
  TDB3Value FNTYPE(const TDB3ValueList& A);
  TDB3Value FNUPPER(const TDB3ValueList& A);
  TDB3Value FNVAL(const TDB3ValueList& A);
  TDB3Value FNYEAR(const TDB3ValueList& A);

  TDB3Lexer* FLEXER;                 // not owned
  const TToken* FCURRENT = nullptr;  // the lexer's; valid until the next CONSUME
  TDB3VarStore* FVARS;               // not owned
  TDataSet* FDATASET;                // not owned; may be null
  TDB3Interpreter* FINTERP;          // not owned
  int depth_ = 0;                    // nesting of parentheses and calls
};
