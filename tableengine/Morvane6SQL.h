// The table engine's expression engine: one compiled xBase expression (an index key,
// a tag FOR condition, a table filter or a sort key) and everything it is made of.
//
//   TzkExpHandler key(&table_link, "UPPER(NAME)+DTOS(BORN)", "CUST", false);
//   Variant value;                     // reuse one per loop: no allocation per record
//   key.EXPRESSIONRESULT(value);       // key.RESULTTYPE() tells how to read it
//   key.EXPRESSIONASVARIANT(tzk_key);  // or straight into an index key's storage
//
// A text is compiled once: qualifiers of the table's alias are removed, the tokenizer
// turns the text into a list of elements (operators with their precedence, and
// operands), and the tree builder reduces the elements by precedence into a tree of
// nodes. Evaluation walks the tree; names were resolved when it was built, so no
// lookup happens per record.
//
// Names resolve in this order: the global registries (ZKVARIABLEREGISTRY for field
// variables, ZKFUNCTIONREGISTRY for functions, filled by Morvane6Functions at start-up),
// then the TzkExpUserLink the handler was compiled with (one table's fields and
// functions). A built-in name always wins over a table's own.
//
// Extending the engine (a table's fields, its own functions, a fast filter):
//   - a function is a TzkUserDefFunction descendant overriding FUNCTIONNAME and
//     FUNCTIONRESULT; it fetches its own arguments through CALLER.FETCHARG, so it
//     evaluates only what it needs and states its own argument rules;
//   - a named value is a TzkUserDefFieldVar descendant created with its ";"-separated
//     name list, overriding FIELDVARRESULT (and FIELDVARTYPE, ZKSQLTYPEVARDBF, when it
//     stands for a table field);
//   - either is registered in a TzkExpUserLink (one table) or in a global registry.
// The link owns what is registered in it and must outlive every handler compiled
// against it.
//
// Errors of compilation and evaluation are EMorvaneExpression with the engine's
// message texts; errors of the class library (a text that does not convert, a
// floating-point division by zero or overflow) pass through unchanged.
//
// Threads: one thread at a time may use the expression engine. A handler and its
// tree keep working values between calls (result types, scratch values), and the
// registries are shared by the whole process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/Exception.h"
#include "classlib/Variant.h"
#include "tableengine/Morvane6Globals.h"

class TzkVariant;
class TzkExpHandler;
class TzkExpFunction;
class TzkUserDefFunction;
class TzkUserDefFieldVar;
class TzkFunctionReg;
class TzkFieldVarReg;
class TzkExpUserLink;

// How the expression engine treats a value. rtFloat, rtInteger, rtDate and rtDateTime
// are the numeric kinds, which operators and argument checks let mix.
//   rtText: a text Variant; rtFloat: a double (AT, ATC, LEN give a 32-bit integer, ASC
//   a byte); rtDate: a day number (0 = blank) as a double (DATE gives an integer);
//   rtBoolean: a boolean; rtMemo: raw field data as text; rtEmpty: a missing argument
//   or an empty group; rtAny and rtVariant are argument requests only.
enum TzkExpResultType : uint8_t {
  rtUnknown = 0,
  rtEmpty = 1,
  rtAny = 2,
  rtText = 3,
  rtFloat = 4,
  rtInteger = 5,
  rtDate = 6,
  rtDateTime = 7,
  rtBoolean = 8,
  rtMemo = 9,
  rtPointer = 10,
  rtVariant = 11,
};

// The kind of a node. etAbsorbed, etVariable and etDataField are never assigned; a
// group keeps etUnknown; an operator turns from etOperator to etContainer once the
// tree builder has given it its operands.
enum TzkExpressionType : uint8_t {
  etUnknown = 0,
  etAbsorbed = 1,
  etContainer = 2,
  etOperator = 3,
  etFunction = 4,
  etFieldVar = 5,
  etTextLit = 6,
  etNumLit = 7,
  etDateLit = 8,
  etBlnLit = 9,
  etVariable = 10,
  etDataField = 11,
};

namespace Morvane6SQL {

// Operator opcodes and operand element kinds (one byte each).
inline constexpr uint8_t OPELEMEQ = 0x81;
inline constexpr uint8_t OPELEMNE = 0x82;
inline constexpr uint8_t OPELEMGT = 0x83;
inline constexpr uint8_t OPELEMLT = 0x84;
inline constexpr uint8_t OPELEMGE = 0x85;
inline constexpr uint8_t OPELEMLE = 0x86;
inline constexpr uint8_t OPELEMPOS = 0x87;
inline constexpr uint8_t OPELEMEXACTEQ = 0x88;  // no keyword produces it
inline constexpr uint8_t OPELEMPLUS = 0x89;
inline constexpr uint8_t OPELEMMINUS = 0x8A;
inline constexpr uint8_t OPELEMMULTIPLY = 0x8B;
inline constexpr uint8_t OPELEMDIVIDE = 0x8C;
inline constexpr uint8_t OPELEMEXPONENT = 0x8D;
inline constexpr uint8_t OPELEMAND = 0x90;
inline constexpr uint8_t OPELEMOR = 0x91;
inline constexpr uint8_t OPELEMNOT = 0x92;
inline constexpr uint8_t OPELEMLIKE = 0x93;  // declared; no keyword produces it
inline constexpr uint8_t OPELEMFUNCTION = 0x98;
inline constexpr uint8_t OPELEMVARIABLE = 0x99;
inline constexpr uint8_t OPELEMGROUP = 0x9A;
inline constexpr uint8_t OPELEMTEXT = 0x9B;
inline constexpr uint8_t OPELEMDATE = 0x9C;
inline constexpr uint8_t OPELEMNUMBER = 0x9D;
inline constexpr uint8_t OPELEMBOOLEAN = 0x9E;
inline constexpr uint8_t OPELEMUNARY = 0x9F;  // declared; no keyword produces it
inline constexpr char EXPELEMENTEND = '\x01';

// Precedence levels, reduced from the lowest number up.
inline constexpr uint8_t OPTYPEUNARY = 2;  // ^ and **
inline constexpr uint8_t OPTYPEMULT = 3;
inline constexpr uint8_t OPTYPEADD = 4;
inline constexpr uint8_t OPTYPERELAT = 5;  // relations and $
inline constexpr uint8_t OPTYPERELNOT = 6;
inline constexpr uint8_t OPTYPERELAND = 7;
inline constexpr uint8_t OPTYPERELOR = 8;

inline constexpr int LOGICVALUECOUNT = 8;      // keyword entries 0-7: word operators
inline constexpr int OPERATORVALUECOUNT = 18;  // keyword entries 8-25: symbol operators
inline constexpr int PARSERVALUECOUNT = 26;
inline constexpr int32_t DEFSTRLEN = 10;  // STR() width without a link

inline constexpr char WILDCARDCHAR1 = '*';  // any run, xBase style
inline constexpr char WILDCARDCHAR2 = '%';  // any run, SQL style
inline constexpr char WILDCARDCHAR3 = '?';  // one character, xBase style
inline constexpr char WILDCARDCHAR4 = '_';  // one character, SQL style
inline constexpr char SINGLEQUOTE = 39;
inline constexpr char DOUBLEQUOTE = 34;

// The keyword table: texts and their opcodes, in this order.
inline constexpr const char* PARSERVALUEARRAY[PARSERVALUECOUNT] = {
    "AND", "OR", "EQ", "NE", "GE", "LE", "LT", "GT", "=",  "+",  "-",  "*", "/",
    "**",  "^",  "<>", "!=", "#",  ">",  "<",  ">=", "=>", "<=", "=<", "$", "=="};
inline constexpr uint8_t PARSERACTIONARRAY[PARSERVALUECOUNT] = {
    0x90, 0x91, 0x81, 0x82, 0x85, 0x86, 0x84, 0x83, 0x81, 0x89, 0x8A, 0x8B, 0x8C,
    0x8D, 0x8D, 0x82, 0x82, 0x82, 0x83, 0x84, 0x85, 0x85, 0x86, 0x86, 0x87, 0x81};
static_assert(LOGICVALUECOUNT + OPERATORVALUECOUNT == PARSERVALUECOUNT);

// Longest expression text accepted, and the deepest nesting of groups, calls and
// operators; deeper input is refused with the syntax error rather than risking the
// stack, since filter texts come from outside.
inline constexpr size_t kMaxExpressionLength = 32767;
inline constexpr int kMaxNesting = 400;

// The precedence level of an opcode (4 for a value that is no operator).
uint8_t precedence_of(uint8_t opcode);
// The operator's text as the rebuilt expression and the messages write it.
const char* operator_text(uint8_t opcode);
// The type word of a result type in argument messages ("Text", "Number", ...).
const char* result_type_word(TzkExpResultType t);
// True for rtFloat, rtInteger, rtDate and rtDateTime.
inline bool is_numeric_kind(TzkExpResultType t) {
  return t == rtFloat || t == rtInteger || t == rtDate || t == rtDateTime;
}

// The number of characters after the first '.' of STR1; 0 without a point.
int32_t STRNUMDEC(std::string_view STR1);

// Text helpers of the expression units. Blanks are the control characters and the
// space (byte values up to 32).
inline bool is_blank(char c) { return static_cast<unsigned char>(c) <= 32; }
inline std::string_view trim_right(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && is_blank(s[e - 1])) --e;
  return s.substr(0, e);
}
// The text of a value without a copy where it is one (else formatted into SCRATCH);
// Null and unassigned read as the empty text.
inline std::string_view text_of(const Variant& v, std::string& scratch) {
  if (v.IsString()) return v.StringRef();
  if (v.IsClear()) return {};
  return v.AsStringView(scratch);
}

// The global registries, created, filled and freed by Morvane6Functions; null before
// its start-up (names then resolve through the link alone).
extern std::unique_ptr<TzkFieldVarReg> ZKVARIABLEREGISTRY;
extern std::unique_ptr<TzkFunctionReg> ZKFUNCTIONREGISTRY;

}  // namespace Morvane6SQL

// ---------------------------------------------------------------------------------
// Nodes

// The base of every node. The compiler fills the fields; everything else only reads
// them. A node owns its operands.
class TzkExpBaseObject {
 public:
  TzkExpBaseObject() = default;
  virtual ~TzkExpBaseObject() = default;
  TzkExpBaseObject(const TzkExpBaseObject&) = delete;
  TzkExpBaseObject& operator=(const TzkExpBaseObject&) = delete;

  TzkExpressionType EXPTYPE() const { return FEXPTYPE; }
  TzkExpBaseObject* ARGLEFT() const { return FARGLEFT.get(); }
  TzkExpBaseObject* ARGRIGHT() const { return FARGRIGHT.get(); }
  // "etUnknown" ... "etVariable"; any other value "etNothing".
  std::string EXPTYPEASTEXT() const;

  // The node's own text (base: empty).
  virtual std::string EXPOBJECTCONTAINS() const;
  // The kind code EXPENUMTYPES compares (base: ZKSQLTYPENA, -1).
  virtual int32_t EXPOBJECTTYPE() const;
  // The node's text with its operands, without blanks.
  virtual std::string EXPREBUILDEXPRESSION() const;
  // Left operand's list, this node's text + ";" when EXPOBJECTTYPE is ATYPE, right
  // operand's list.
  virtual std::string EXPENUMTYPES(int32_t ATYPE) const;
  // Evaluates the node into BUFVAR and sets EXPRESULT (base: rtUnknown, BUFVAR as
  // it was).
  virtual void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT);

  TzkExpressionType FEXPTYPE = etUnknown;
  TzkExpResultType FRESULTTYPE = rtUnknown;
  bool FEXPCHG = false;
  int32_t FEXPLEN = 0;
  int32_t FEXPDEC = 0;
  std::unique_ptr<TzkExpBaseObject> FARGLEFT;
  std::unique_ptr<TzkExpBaseObject> FARGRIGHT;
  // The longest path of nodes from here down, kept for the nesting bound.
  int32_t depth = 1;
};

// A parenthesized group; its inner tree is FARGRIGHT (null for "()").
class TzkExpContainer : public TzkExpBaseObject {
 public:
  TzkExpContainer(TzkExpHandler* AOWNER, std::string_view AVALUE);
  std::string EXPREBUILDEXPRESSION() const override;
  std::string EXPENUMTYPES(int32_t ATYPE) const override;
  void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
};

// A function call. The function object is found when the node is built.
class TzkExpFunction : public TzkExpBaseObject {
 public:
  // AVALUE: the name as written followed by the parenthesized argument text.
  // Raises "There is no function for %s" when the name cannot be resolved.
  TzkExpFunction(TzkExpHandler* AOWNER, std::string_view AVALUE);

  TzkExpHandler* OWNER() const { return FOWNER; }
  std::string EXPOBJECTCONTAINS() const override;
  std::string EXPREBUILDEXPRESSION() const override;
  std::string EXPENUMTYPES(int32_t ATYPE) const override;
  void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;

  // Evaluates argument INDEX (from 0) into BUFVAR and checks its type against
  // EXPRESULTNEEDED: rtAny takes anything and gives rtEmpty for a missing argument
  // (BUFVAR then as it was); a numeric requirement takes any numeric kind; anything
  // else must match. A mismatch raises "%s needed for Argument %d of %s".
  void FETCHARG(int32_t INDEX, Variant& BUFVAR, TzkExpResultType& EXPRESULT,
                TzkExpResultType EXPRESULTNEEDED);
  // The compiled length (FEXPLEN) of argument INDEX, 10 when there is none.
  int32_t FETCHARGLEN(int32_t INDEX) const;
  // The owning handler's link; may be null.
  TzkExpUserLink* FETCHUSER() const;

  // The number of compiled arguments (empty ones are skipped at compile time).
  int32_t arg_count() const { return static_cast<int32_t>(FARGLIST.size()); }
  // Working values for the function of this call, one set per call site, so a
  // function can fetch several arguments without allocating. Valid for the call.
  static constexpr int kScratchCount = 3;
  Variant& scratch(int i) { return scratch_[i]; }

  TzkExpHandler* FOWNER;               // not owned
  TzkUserDefFunction* FUDF = nullptr;  // not owned
  std::vector<std::unique_ptr<TzkExpBaseObject>> FARGLIST;

 private:
  Variant scratch_[kScratchCount];
};

// A field or variable, resolved when the node is built.
class TzkExpFieldvar : public TzkExpBaseObject {
 public:
  // AVALUE: the upper-cased name. Raises "There is no function for %s" when it is
  // neither a global field variable nor one of the link's.
  TzkExpFieldvar(TzkExpHandler* AOWNER, std::string_view AVALUE);
  TzkExpUserLink* FETCHUSER() const;
  std::string EXPOBJECTCONTAINS() const override;
  int32_t EXPOBJECTTYPE() const override;
  void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;

  TzkExpHandler* FOWNER;               // not owned
  TzkUserDefFieldVar* FUDF = nullptr;  // not owned
};

// A binary operator or the prefix NOT.
class TzkExpOperator : public TzkExpBaseObject {
 public:
  TzkExpOperator(uint8_t AOPERATOR, uint8_t APRECEDENCE);
  uint8_t EXPOPERATOR() const { return FOPERATOR; }
  std::string EXPOBJECTCONTAINS() const override;
  void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
  // Text comparison under the node's options: -1, 0 or 1 (wildcard patterns on the
  // right give 0 for a match and -1 otherwise).
  int32_t STRWCCOMP(const Variant& VSTR1, const Variant& VSTR2);

  uint8_t FOPERATOR;
  uint8_t FPRECEDENCE;
  bool FINSENSITIVE = false;
  bool FWILDCARDS = true;
  char FWILDCHARALL = '*';
  char FWILDCHARONE = '?';

 private:
  void evaluate_text(Variant& out);
  void evaluate_number(Variant& out);
  void evaluate_boolean(Variant& out);
  Variant left_;
  Variant right_;
  std::string text_a_;
  std::string text_b_;
};

class TzkExpTextLit : public TzkExpBaseObject {
 public:
  explicit TzkExpTextLit(std::string_view AVALUE);
  std::string EXPOBJECTCONTAINS() const override;
  void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
  std::string FEXPVALUE;
};

class TzkExpNumLit : public TzkExpBaseObject {
 public:
  explicit TzkExpNumLit(std::string_view AVALUE);
  std::string EXPOBJECTCONTAINS() const override;
  void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
  double FEXPFLOAT = 0;
};

class TzkExpDateLit : public TzkExpBaseObject {
 public:
  // AVALUE: the text between the braces, read by DBFDATE.CTOD (which may raise the
  // date conversion error).
  explicit TzkExpDateLit(std::string_view AVALUE);
  std::string EXPOBJECTCONTAINS() const override;
  void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
  double FEXPDATE = 0;
};

class TzkExpBlnLit : public TzkExpBaseObject {
 public:
  explicit TzkExpBlnLit(std::string_view AVALUE);  // ".T." gives true
  std::string EXPOBJECTCONTAINS() const override;
  void EXPPARSE(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
  bool FEXPLOGIC = false;
};

// ---------------------------------------------------------------------------------
// Extension points

// A function of the expression language. One object serves every call of its name
// in every expression, so it should keep no state between calls (per-call working
// values belong in locals or CALLER.scratch()).
class TzkUserDefFunction {
 public:
  TzkUserDefFunction() = default;
  virtual ~TzkUserDefFunction() = default;
  TzkUserDefFunction(const TzkUserDefFunction&) = delete;
  TzkUserDefFunction& operator=(const TzkUserDefFunction&) = delete;

  // The name it is registered under (registries file it upper-cased; the rebuilt
  // text and messages show it as given here). Base: empty.
  virtual std::string FUNCTIONNAME() const;
  // Computes one call: fetch the arguments through CALLER.FETCHARG, set BUFVAR and
  // EXPRESULT. Base: BUFVAR Null, EXPRESULT rtEmpty.
  virtual void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR, TzkExpResultType& EXPRESULT);
};

// A named value: a table field, a constant, a fast filter's test. ANAME holds one or
// more names separated by ";" (upper-cased here); the first is the one the rebuilt
// expression shows.
class TzkUserDefFieldVar {
 public:
  explicit TzkUserDefFieldVar(std::string_view ANAME);
  virtual ~TzkUserDefFieldVar() = default;
  TzkUserDefFieldVar(const TzkUserDefFieldVar&) = delete;
  TzkUserDefFieldVar& operator=(const TzkUserDefFieldVar&) = delete;

  // The value's length (a table field's width): the compiled length of expressions
  // naming it (NUMBERLENGTH, STR's default width). 0 by default.
  int32_t VARLENGTH() const { return FVARLEN; }
  void VARLENGTH(int32_t v) { FVARLEN = v; }
  // Whether the name may be followed by "." and a further name part. False by default.
  bool DESCENDENTS() const { return FDESCENDENTS; }
  void DESCENDENTS(bool v) { FDESCENDENTS = v; }
  // Under how many names a field-variable registry holds this object.
  int32_t REFERENCE() const { return FREFERENCE; }

  virtual std::string FIELDVARLIST() const;  // FNAME
  virtual std::string FIELDVARNAME() const;  // the first name of FNAME
  // ZKSQLTYPEVARSTD (16) here; table fields answer ZKSQLTYPEVARDBF (17), which
  // ENUMERATETYPE(17) lists.
  virtual int32_t FIELDVARTYPE() const;
  // The current value. Base: BUFVAR Null, EXPRESULT rtEmpty.
  virtual void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT);

  std::string FNAME;
  int32_t FVARLEN = 0;
  bool FDESCENDENTS = false;
  int32_t FREFERENCE = 0;
};

// ---------------------------------------------------------------------------------
// Registries: names sorted and compared without regard to ASCII case.

class TzkFunctionReg {
 public:
  TzkFunctionReg() = default;
  ~TzkFunctionReg() = default;  // frees every function object it holds
  TzkFunctionReg(const TzkFunctionReg&) = delete;
  TzkFunctionReg& operator=(const TzkFunctionReg&) = delete;

  // Files AFUNCTION under its FUNCTIONNAME upper-cased and takes it over. A null
  // AFUNCTION adds nothing and gives true. A name already there gives false; the
  // rejected object is freed (no one else holds it) and the first stays in place.
  bool REGISTERFUNCTION(std::unique_ptr<TzkUserDefFunction> AFUNCTION);
  // The function registered under that name (case ignored), or null.
  TzkUserDefFunction* FINDFUNCTION(std::string_view AFUNCTION) const;
  std::string FUNCTIONNAME(int32_t INDEX) const;          // empty outside 0 .. count - 1
  TzkUserDefFunction* FUNCTIONLINK(int32_t INDEX) const;  // null outside
  int32_t count() const { return static_cast<int32_t>(entries_.size()); }

 private:
  struct entry {
    std::string name;
    std::unique_ptr<TzkUserDefFunction> function;
  };
  std::vector<entry> entries_;
};

class TzkFieldVarReg {
 public:
  TzkFieldVarReg() = default;
  // Lowers each entry's object's REFERENCE and frees the object at the last name.
  ~TzkFieldVarReg();
  TzkFieldVarReg(const TzkFieldVarReg&) = delete;
  TzkFieldVarReg& operator=(const TzkFieldVarReg&) = delete;

  // Files AFIELDVAR under each name of its FIELDVARLIST (upper-cased), raising its
  // REFERENCE once per name added. A name already there is skipped and makes the
  // result false; the other names are still added. An object added under no name
  // is freed. Null gives true and adds nothing.
  bool REGISTERFIELDVAR(std::unique_ptr<TzkUserDefFieldVar> AFIELDVAR);
  // The field variable under that name (case ignored), or null.
  TzkUserDefFieldVar* FINDFIELDVAR(std::string_view AFIELDVAR) const;
  std::string FIELDVARNAME(int32_t INDEX) const;          // empty outside the list
  int32_t FIELDVARTYPE(int32_t INDEX) const;              // 0 outside the list
  TzkUserDefFieldVar* FIELDVARLINK(int32_t INDEX) const;  // null outside the list
  int32_t count() const { return static_cast<int32_t>(entries_.size()); }

 private:
  struct entry {
    std::string name;
    TzkUserDefFieldVar* fieldvar;  // owned jointly by this registry's entries
  };
  std::vector<entry> entries_;
};

// One table's part of the expression engine: its own functions and field variables.
// Register a table's fields (one TzkUserDefFieldVar per field, named "NAME;ALIAS.NAME")
// and its functions here when it opens; compile the table's expressions with this
// link; free the handlers before the link.
class TzkExpUserLink {
 public:
  TzkExpUserLink();
  virtual ~TzkExpUserLink() = default;
  TzkExpUserLink(const TzkExpUserLink&) = delete;
  TzkExpUserLink& operator=(const TzkExpUserLink&) = delete;

  bool REGISTERFUNCTION(std::unique_ptr<TzkUserDefFunction> AFUNCTION);
  bool REGISTERFIELDVAR(std::unique_ptr<TzkUserDefFieldVar> AFIELDVAR);
  // The function registered in this link under that name (case ignored), or null.
  virtual TzkUserDefFunction* FINDFUNCTION(std::string_view AFUNCTION);
  // The field variable registered here under the first 10 characters of the name
  // (case ignored), or null.
  virtual TzkUserDefFieldVar* FINDFIELDVAR(std::string_view AFIELDVAR);
  // Called when no registry knows a function name. Base: raises "There is no
  // function for %s". A descendant may return a function object to use instead; it
  // must return one or raise.
  virtual TzkUserDefFunction* ONNOFUNCTION(std::string_view AFUNCTION);

  // STR()'s width when it is given none: 10 at creation; negative means the
  // compiled length of STR's first argument. Read at each evaluation of STR.
  int32_t DEFAULTSTRSIZE() const { return FSTRSIZE; }
  void DEFAULTSTRSIZE(int32_t v) { FSTRSIZE = v; }

  std::unique_ptr<TzkFunctionReg> USERFUNCTIONREGISTRY;
  std::unique_ptr<TzkFieldVarReg> USERFIELDVARREGISTRY;
  int32_t FSTRSIZE = 10;
};

// ---------------------------------------------------------------------------------
// The handler

class TzkExpHandler {
 public:
  // One element of a tokenized text: an operator (kind = opcode, precedence set) or
  // an operand (kind = OPELEM... kind byte, payload = its text).
  struct element {
    uint8_t kind;
    uint8_t precedence;
    std::string payload;
  };

  // Compiles AEXPRESSION against AUSER (not owned; may be null) after removing the
  // qualifiers FALIAS + "." and FALIAS + "->" where they start a name outside
  // literals. ISSQL picks the wildcards '%' and '_' instead of '*' and '?'. Raises
  // EMorvaneExpression on a compile error.
  TzkExpHandler(TzkExpUserLink* AUSER, std::string_view AEXPRESSION, std::string_view FALIAS = {},
                bool ISSQL = false);
  virtual ~TzkExpHandler();
  TzkExpHandler(const TzkExpHandler&) = delete;
  TzkExpHandler& operator=(const TzkExpHandler&) = delete;

  // Frees the tree, resets the counts and the result type and compiles the new text
  // with the handler's current options (no alias is removed). A compile error leaves
  // the handler without a tree and passes on.
  void SETEXPRESSION(std::string_view AEXPRESSION);
  // The text rebuilt from the tree; empty without one.
  virtual std::string GETEXPRESSION() const;
  // The tree's EXPENUMTYPES(ATYPE); ENUMERATETYPE(ZKSQLTYPEVARDBF) lists the table
  // fields used, each followed by ";". Empty without a tree.
  std::string ENUMERATETYPE(int32_t ATYPE) const;

  // Evaluates into BUFVAR and records the type (RESULTTYPE). Without a tree the type
  // is rtUnknown and BUFVAR stays as it was.
  virtual void EXPRESSIONRESULT(Variant& BUFVAR);
  // Evaluates and stores the value for a key: rtText as text, rtFloat and
  // rtDateTime as a double, rtDate as a 4-byte day number (0 when it does not fit),
  // rtBoolean as one byte; any other type stores nothing and records rtUnknown. A
  // Null value stores the empty value of its type. Without a tree: an empty text and
  // rtUnknown.
  virtual void EXPRESSIONASVARIANT(TzkVariant& AVAR);
  TzkExpResultType RESULTTYPE() const { return FRESULTTYPE; }

  TzkExpUserLink* USERLINK() const { return FUSERLINK; }
  void USERLINK(TzkExpUserLink* v) { FUSERLINK = v; }
  int32_t NUMBERLENGTH() const { return FEXPLEN; }
  void NUMBERLENGTH(int32_t v) { FEXPLEN = v; }
  int32_t DECIMALCOUNT() const { return FEXPDEC; }
  void DECIMALCOUNT(int32_t v) { FEXPDEC = v; }
  TzkExpBaseObject* OBJEXPRESSION() const { return FPARSEOBJ.get(); }
  int32_t ARGCOUNT() const { return FARGCOUNT; }
  void ARGCOUNT(int32_t v) { FARGCOUNT = v; }
  // Text-comparison options; operator nodes copy them when they are compiled, so set
  // them before SETEXPRESSION.
  bool CASEINSENSITIVE() const { return FINSENSITIVE; }
  void CASEINSENSITIVE(bool v) { FINSENSITIVE = v; }
  bool USEWILDCARDS() const { return FWILDCARDS; }
  void USEWILDCARDS(bool v) { FWILDCARDS = v; }
  char WILDCARDALL() const { return FWILDCHARALL; }
  void WILDCARDALL(char v) { FWILDCHARALL = v; }
  char WILDCARDONE() const { return FWILDCHARONE; }
  void WILDCARDONE(char v) { FWILDCHARONE = v; }

  // The compiler's steps, used by the nodes to compile nested text.
  // The elements of a text; raises the syntax error when no token fits.
  std::vector<element> COMPRESSEXPRESSION(std::string_view VALUE);
  // The tree of an element list; null for an empty list.
  std::unique_ptr<TzkExpBaseObject> GENERATEOBJECTS(const std::vector<element>& VALUE);
  // From the 1-based position ELEMSTART (a '(' or ','), the 1-based position of the
  // ',' (USECOMMA) or ')' that ends the argument at depth 0, outside literals; the
  // length of WORKSTR + 1 when the text ends first.
  int32_t SCANFUNCTIONGROUP(std::string_view WORKSTR, int32_t ELEMSTART, bool USECOMMA) const;

  // Tokenizer steps: each looks at the front of WORKSTR and, when it takes a token,
  // removes it and appends its element to RESULTSTR and returns true.
  bool CHECKFORNEGATION(std::string_view& WORKSTR, std::vector<element>& RESULTSTR);
  bool CHECKFORGROUP(std::string_view& WORKSTR, std::vector<element>& RESULTSTR);
  bool CHECKFORTRUEFALSE(std::string_view& WORKSTR, std::vector<element>& RESULTSTR);
  bool CHECKFORENTITY(std::string_view& WORKSTR, std::vector<element>& RESULTSTR);
  bool CHECKFORLITERAL(std::string_view& WORKSTR, std::vector<element>& RESULTSTR);
  bool CHECKFORNUMBER(std::string_view& WORKSTR, std::vector<element>& RESULTSTR);
  bool CHECKFOROPERATOR(std::string_view& WORKSTR, std::vector<element>& RESULTSTR);
  bool CHECKFORLOGICAL(std::string_view& WORKSTR, std::vector<element>& RESULTSTR);

  TzkExpUserLink* FUSERLINK;  // not owned
  TzkExpResultType FRESULTTYPE = rtUnknown;
  bool FEXPCHG = false;
  int32_t FEXPLEN = 0;
  int32_t FEXPDEC = 0;
  std::unique_ptr<TzkExpBaseObject> FPARSEOBJ;
  int32_t FARGCOUNT = 0;
  bool FINSENSITIVE = false;
  bool FWILDCARDS = true;
  char FWILDCHARALL = '*';
  char FWILDCHARONE = '?';

 private:
  void compile(std::string_view text);
  TzkUserDefFieldVar* find_field_var(std::string_view name) const;
  [[noreturn]] void raise_too_deep() const;

  int nesting_ = 0;     // compile recursion depth
  std::string source_;  // the text being compiled, for nesting errors
  Variant value_;       // EXPRESSIONASVARIANT's working value
  friend class TzkExpFunction;
  friend class TzkExpContainer;
};
