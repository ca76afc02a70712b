// The fast filter: the filter bit set answered from the index tags. The compiled
// filter is flattened into postfix lines, each comparison between a tag's key and a
// value becomes the tag's key set, and the sets are combined by AND, OR and NOT.
#include <typeinfo>
#include <vector>

#include "classlib/Text.h"
#include "classlib/Variant.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"

using namespace Morvane6Globals;

namespace {

// Node states of the flattening.
constexpr int32_t kArithmetic = 10;
constexpr int32_t kSubstring = 20;
constexpr int32_t kComparison = 50;
constexpr int32_t kNotEqual = 51;
constexpr int32_t kGroup = 80;
constexpr int32_t kLeaf = 0;
constexpr int32_t kTop = 100;
// A leaf whose owner's state is above this (the AND, OR and NOT states 97 to 99, or kTop) is
// written as a comparison with .T., so a bare logical field or function still yields a key set.
constexpr int32_t kCombinations = 95;

constexpr uint8_t kEqual = 0x81;
constexpr uint8_t kUnequal = 0x82;
constexpr uint8_t kGreater = 0x83;
constexpr uint8_t kLess = 0x84;
constexpr uint8_t kGreaterEqual = 0x85;
constexpr uint8_t kLessEqual = 0x86;
constexpr uint8_t kContains = 0x87;
constexpr uint8_t kExactlyEqual = 0x88;
constexpr uint8_t kAnd = 0x90;
constexpr uint8_t kOr = 0x91;
constexpr uint8_t kNot = 0x92;
constexpr char kLineEnd[] = "\r\n";
constexpr char kKeyMark = '~';

// Containers are groups and every other non-operator node is a leaf; an operator not listed falls
// to kArithmetic, which the flattening refuses by raising.
int32_t state_of(const TzkExpBaseObject* node) {
  if (typeid(*node) == typeid(TzkExpContainer)) return kGroup;
  if (typeid(*node) != typeid(TzkExpOperator)) return kLeaf;
  switch (static_cast<const TzkExpOperator*>(node)->EXPOPERATOR()) {
    case kEqual:
    case kGreater:
    case kLess:
    case kGreaterEqual:
    case kLessEqual:
    case kExactlyEqual:
      return kComparison;
    case kUnequal:
      return kNotEqual;
    case kContains:
      return kSubstring;
    case kAnd:
      return 97;
    case kOr:
      return 98;
    case kNot:
      return 99;
    default:
      return kArithmetic;
  }
}

// Whether the tree holds a comparison the tags would answer differently from the
// scan: "$" (no lines, so its operand drops out of the combination) or "==" (no
// key set at all).
bool has_unanswerable(const TzkExpBaseObject* node) {
  // Walks both arguments of every node, so a "$" or "==" nested anywhere in the tree is found.
  if (!node) return false;
  if (typeid(*node) == typeid(TzkExpOperator)) {
    const uint8_t op = static_cast<const TzkExpOperator*>(node)->EXPOPERATOR();
    if (op == kContains || op == kExactlyEqual) return true;
  }
  return has_unanswerable(node->ARGLEFT()) || has_unanswerable(node->ARGRIGHT());
}

// Splits on CR LF: "a\r\nb\r\n" gives {"a", "b"} with no trailing empty line, while two adjacent
// line ends give an empty string, which the parse treats as a malformed line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find(kLineEnd, from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 2;
  }
  return lines;
}

// Used when the key is the right operand: 5 < key is read as key > 5; equality and the other
// operators stay as they are.
uint8_t mirrored(uint8_t op) {
  switch (op) {
    case kGreater:
      return kLess;
    case kLess:
      return kGreater;
    case kGreaterEqual:
      return kLessEqual;
    case kLessEqual:
      return kGreaterEqual;
    default:
      return op;
  }
}

}  // namespace

namespace Morvane6DBHandler {

// Writes the tree in postfix, one item per CR LF line: each comparison becomes its left operand,
// its right operand and then the operator byte, with field and function operands prefixed by
// kKeyMark; AND, OR and NOT lines follow their operands.
std::string BUILDEXPRSECTIONS(const TzkExpBaseObject* CURRENT, const TzkExpBaseObject* OWNER,
                              int32_t OWNERTYPE) {
  (void)OWNER;
  std::string result;
  if (!CURRENT) return result;
  const int32_t state = state_of(CURRENT);
  switch (state) {
    case kArithmetic:
      throw EMorvaneError(Morvane6Constants::ZKERRCONSTRUCTBAD);
    case kSubstring:
      // A "$" writes no lines, so its operands drop out of the combination.
      return result;
    case kGroup:
      // A container is followed only through its right argument.
      if (CURRENT->ARGRIGHT()) result += BUILDEXPRSECTIONS(CURRENT->ARGRIGHT(), CURRENT, kGroup);
      return result;
    case kLeaf:
      if (CURRENT->EXPOBJECTTYPE() == ZKSQLTYPEVARDBF || typeid(*CURRENT) == typeid(TzkExpFunction))
        result += kKeyMark;
      result += CURRENT->EXPREBUILDEXPRESSION();
      // Example: a logical field F under an AND gives the lines ~F, .T. and kEqual, the same
      // triple as an explicit F = .T.
      if (OWNERTYPE > kCombinations) {
        result += kLineEnd;
        result += ".T.";
        result += kLineEnd;
        result += static_cast<char>(kEqual);
      }
      result += kLineEnd;
      return result;
    default:
      break;
  }
  if (CURRENT->ARGLEFT()) result += BUILDEXPRSECTIONS(CURRENT->ARGLEFT(), CURRENT, state);
  if (CURRENT->ARGRIGHT()) result += BUILDEXPRSECTIONS(CURRENT->ARGRIGHT(), CURRENT, state);
  // Unequal is written as an equal comparison followed by NOT, so the parse builds the equal set
  // and then negates it.
  if (state == kNotEqual) {
    result += static_cast<char>(kEqual);
    result += kLineEnd;
    result += static_cast<char>(kNot);
  } else {
    result += static_cast<char>(static_cast<const TzkExpOperator*>(CURRENT)->EXPOPERATOR());
  }
  result += kLineEnd;
  return result;
}

}  // namespace Morvane6DBHandler

TzkFilterVariables::TzkFilterVariables(std::string_view ANAME, TzkExpResultType ATYPE)
    : TzkUserDefFieldVar(ANAME), FTYPE(ATYPE) {}

// Hands back the stored type and value without reading any record.
void TzkFilterVariables::FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  EXPRESULT = FTYPE;
  BUFVAR = FVALUE;
}

// Reads the postfix lines with FFILTERSET as the running result and pending as the last
// comparison's set. A comparison triple fills pending, moving any earlier pending set into
// FFILTERSET first. AND or OR merges pending into FFILTERSET, and NOT makes pending the result and
// negates it. Returns 2 on success and 0 on the first malformed line.
int32_t ZKO_dBHandler::ZKSETFASTFILTERPARSE() {
  const std::vector<std::string> lines = split_lines(
      Morvane6DBHandler::BUILDEXPRSECTIONS(FFILTERHNDLR->OBJEXPRESSION(), nullptr, kTop));
  FFILTERSET = std::make_unique<TzkHugeSet>();
  std::unique_ptr<TzkHugeSet> pending;
  bool ok = !lines.empty();
  auto take_pending = [&] { FFILTERSET = std::move(pending); };

  for (size_t i = 0; ok && i < lines.size(); ++i) {
    const uint8_t first = lines[i].empty() ? 0 : static_cast<uint8_t>(lines[i][0]);
    if (first == kAnd || first == kOr) {
      if (!pending) {
        ok = false;
        continue;
      }
      if (first == kAnd)
        FFILTERSET->ANDSET(*pending);
      else
        FFILTERSET->ORSET(*pending);
      pending.reset();
      continue;
    }
    if (first == kNot) {
      if (!pending) {
        ok = false;
        continue;
      }
      take_pending();
      // The set is given its extent at NUMRECS before NEGATESET inverts it.
      FFILTERSET->SETHIGHESTBIT(NUMRECS);
      FFILTERSET->NEGATESET();
      continue;
    }
    if (pending) take_pending();
    // A comparison needs two operand lines and an operator line after them.
    if (lines.size() - i < 3) {
      ok = false;
      continue;
    }
    const std::string& a = lines[i];
    const std::string& b = lines[i + 1];
    const std::string& op_line = lines[i + 2];
    i += 2;
    const bool a_key = !a.empty() && a[0] == kKeyMark;
    const bool b_key = !b.empty() && b[0] == kKeyMark;
    // Exactly one side must carry the key mark: two keys or two values cannot be answered from one
    // tag's keys.
    if (a_key == b_key || op_line.empty()) {
      ok = false;
      continue;
    }
    // Looks up the tag by exact expression text without the mark, skipping conditional tags.
    ZKobjIndexTag* tag =
        ZKINDEXEXPRESSIONFIND(std::string_view(a_key ? a : b).substr(1), false, false);
    // A unique tag holds one record per key: its set misses the duplicates.
    if (!tag || tag->KEYISUNIQUE()) {
      ok = false;
      continue;
    }
    Variant value;
    TzkExpResultType type = rtUnknown;
    {
      // The value side is evaluated once; the handler goes out of scope before the key is built.
      TzkExpHandler expr(DBFEXPLINK.get(), a_key ? b : a, DALIAS, false);
      expr.EXPRESSIONRESULT(value);
      type = expr.RESULTTYPE();
    }
    ZKobjIndexKeyData key(0);
    // Logicals are keyed as "T" or "F", and dates as floats like numbers.
    switch (type) {
      case rtText:
        key.PUTSTRING(value.AsString());
        break;
      case rtFloat:
      case rtDate:
        key.PUTFLOAT(value.AsDouble());
        break;
      case rtBoolean:
        key.PUTSTRING(value.AsBoolean() ? "T" : "F");
        break;
      default:
        key.PUTSTRING(value.AsString());
        break;
    }
    uint8_t op = static_cast<uint8_t>(op_line[0]);
    if (!a_key) op = mirrored(op);
    pending = std::make_unique<TzkHugeSet>();
    const char op_text[2] = {static_cast<char>(op), 0};
    // The operator is passed as a one-byte string.
    tag->KEYFILTER(std::string_view(op_text, 1), key, *pending);
  }
  if (pending) take_pending();
  return ok ? 2 : 0;
}

bool ZKO_dBHandler::ZKSETFASTFILTEREXPR(std::string_view, bool INSENSITIVE, bool WILDCARDS) {
  // The expression text is not read: the compiled tree held by FFILTERHNDLR is what gets
  // flattened.
  if (!FFILTERHNDLR) return false;
  // The tags compare keys as stored: a request to ignore case or match patterns, and
  // "$" or "==" anywhere, would give another set than the scan.
  if (INSENSITIVE || WILDCARDS || has_unanswerable(FFILTERHNDLR->OBJEXPRESSION())) {
    // Still flattened, so a filter the tags can never answer raises as it would here.
    Morvane6DBHandler::BUILDEXPRSECTIONS(FFILTERHNDLR->OBJEXPRESSION(), nullptr, kTop);
    // False makes the caller fall back to scanning every record.
    return false;
  }
  return ZKSETFASTFILTERPARSE() > 0;
}
