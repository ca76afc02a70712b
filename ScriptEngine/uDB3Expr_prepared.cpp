// The making of prepared expressions: the evaluator's grammar walked over a token list,
// building a tree instead of computing. Every rule mirrors its parsing counterpart in
// uDB3Expr.cpp step for step, so that evaluating the tree (TDB3Expr::EVALPREPARED)
// evaluates the same operands in the same order; a text that the parser would stop on
// with an error is not prepared at all.
#include <algorithm>
#include <cmath>

#include "ScriptEngine/uDB3Expr.h"
#include "classlib/ScopeGuard.h"
#include "classlib/Text.h"

using namespace uDB3Expr;

namespace {

// Thrown inside the builder only: the text is evaluated while parsed instead.
struct not_prepared {};

}  // namespace

class prepared_builder {
 public:
  using Op = TDB3PreparedExpr::op;

  prepared_builder(const std::vector<TToken>& tokens, TDB3PreparedExpr& out)
      : tokens_(tokens), out_(out) {
    skip_line_ends();
  }

  int32_t expression() { return or_chain(); }

 private:
  const TToken& current() const { return tokens_[at_]; }
  TTokenKind kind() const { return current().KIND; }

  void skip_line_ends() {
    while (tokens_[at_].KIND == tkEOL && at_ + 1 < tokens_.size()) ++at_;
  }
  // As CONSUME: the end token stays current once reached.
  void advance() {
    if (at_ + 1 < tokens_.size()) ++at_;
    skip_line_ends();
  }
  void expect(TTokenKind k) {
    if (kind() != k) throw not_prepared();
    advance();
  }

  int32_t add(TDB3PreparedExpr::node n) {
    bool calls_out = n.kind == Op::call || n.kind == Op::variable;
    for (const int32_t kid : n.kids) calls_out = calls_out || out_.nodes_[kid].calls_out;
    n.calls_out = calls_out;
    // Number leaves (a variable may hold a number) under arithmetic: eval_number's part.
    auto number_operand = [this](int32_t kid) {
      const TDB3PreparedExpr::node& k = out_.nodes_[kid];
      return k.numbers_only || k.kind == Op::variable ||
             (k.kind == Op::constant && k.value.KIND == dvNumeric);
    };
    switch (n.kind) {
      case Op::negate:
      case Op::add_sub_chain:
      case Op::mul_div_chain:
      case Op::power_chain:
        n.numbers_only = std::all_of(n.kids.begin(), n.kids.end(), number_operand);
        break;
      case Op::relational_chain:
        n.compares_numbers = n.kids.size() == 2 && n.ops[0] != tkDollar &&
                             number_operand(n.kids[0]) && number_operand(n.kids[1]);
        break;
      default:
        break;
    }
    out_.cost_ += sizeof(TDB3PreparedExpr::node) + n.name.size() + n.value.STR.size() +
                  n.kids.size() * (sizeof(int32_t) + sizeof(TDB3Value)) + n.ops.size();
    out_.nodes_.push_back(std::move(n));
    return static_cast<int32_t>(out_.nodes_.size() - 1);
  }

  // A chain of one operand is that operand.
  int32_t chain(TDB3PreparedExpr::node n) {
    if (n.kids.size() == 1) return n.kids[0];
    return add(std::move(n));
  }

  // One left-associative level of the grammar: operands from NEXT while the current
  // token is one of the level's operators, from FIRST to LAST (the operator recorded
  // when the level has more than one).
  using Level = int32_t (prepared_builder::*)();
  int32_t level(Op op, TTokenKind first, TTokenKind last, Level next) {
    TDB3PreparedExpr::node n;
    n.kind = op;
    n.kids.push_back((this->*next)());
    while (kind() >= first && kind() <= last) {
      if (first != last) n.ops.push_back(kind());
      advance();
      n.kids.push_back((this->*next)());
    }
    return chain(std::move(n));
  }

  int32_t or_chain() { return level(Op::or_chain, tkOR, tkOR, &prepared_builder::and_chain); }
  int32_t and_chain() { return level(Op::and_chain, tkAND, tkAND, &prepared_builder::logical_not); }

  int32_t logical_not() {
    if (kind() != tkNOT) return relational();
    advance();
    TDB3PreparedExpr::node n;
    n.kind = Op::logical_not;
    n.kids.push_back(relational());
    return add(std::move(n));
  }

  int32_t relational() {
    return level(Op::relational_chain, tkEQ, tkDollar, &prepared_builder::add_sub);
  }
  static_assert(tkMinus == tkPlus + 1 && tkSlash == tkStar + 1, "operator pairs are runs");
  int32_t add_sub() {
    return level(Op::add_sub_chain, tkPlus, tkMinus, &prepared_builder::mul_div);
  }
  int32_t mul_div() { return level(Op::mul_div_chain, tkStar, tkSlash, &prepared_builder::power); }
  int32_t power() { return level(Op::power_chain, tkPower, tkPower, &prepared_builder::unary); }

  int32_t unary() {
    if (kind() == tkMinus) {
      advance();
      TDB3PreparedExpr::node n;
      n.kind = Op::negate;
      n.kids.push_back(primary());
      return add(std::move(n));
    }
    if (kind() == tkPlus) advance();
    return primary();
  }

  int32_t constant(TDB3Value v) {
    TDB3PreparedExpr::node n;
    n.kind = Op::constant;
    n.value = std::move(v);
    return add(std::move(n));
  }

  // The parser's nesting, counted for parentheses and calls alike while the returned
  // guard lives.
  auto nest() {
    if (depth_ >= kMaxNesting) throw not_prepared();
    ++depth_;
    return ScopeGuard::on_exit([this]() noexcept { --depth_; });
  }

  int32_t primary() {
    const TToken& t = current();
    switch (t.KIND) {
      case tkInteger:
        advance();
        return constant(DB3MAKENUM(static_cast<double>(t.INTVAL)));
      case tkFloat: {
        advance();
        if (std::isfinite(t.FLOATVAL)) return constant(DB3MAKENUM(t.FLOATVAL));
        TDB3PreparedExpr::node n;
        n.kind = Op::overflow_literal;
        return add(std::move(n));
      }
      case tkString:
        advance();
        return constant(DB3MAKESTR(t.STRVAL));
      case tkLogical:
        advance();
        return constant(DB3MAKEBOOL(t.BOOLVAL));
      case tkLParen: {
        auto unnest = nest();
        advance();
        const int32_t inner = expression();
        expect(tkRParen);
        return inner;
      }
      case tkIdent: {
        advance();
        TDB3PreparedExpr::node n;
        if (kind() == tkArrow) {
          advance();
          n.kind = Op::field;
          n.name = current().LEXEME;
          advance();
          return add(std::move(n));
        }
        if (kind() == tkLParen) return call(Text::UpperCase(t.LEXEME));
        n.kind = Op::variable;
        n.name = t.LEXEME;
        return add(std::move(n));
      }
      default:
        throw not_prepared();
    }
  }

  int32_t call(std::string name) {
    auto unnest = nest();
    expect(tkLParen);
    TDB3PreparedExpr::node n;
    n.kind = Op::call;
    if (kind() != tkRParen) {
      for (;;) {
        n.kids.push_back(expression());
        if (kind() != tkComma) break;
        advance();
      }
    }
    expect(tkRParen);
    n.builtin = TDB3Expr::builtin_row(name);
    n.name = std::move(name);
    return add(std::move(n));
  }

  const std::vector<TToken>& tokens_;
  TDB3PreparedExpr& out_;
  size_t at_ = 0;
  int depth_ = 0;
};

std::unique_ptr<TDB3PreparedExpr> TDB3PreparedExpr::PREPARE(const std::vector<TToken>& TOKENS) {
  if (TOKENS.empty()) return nullptr;
  auto out = std::make_unique<TDB3PreparedExpr>();
  try {
    prepared_builder builder(TOKENS, *out);
    out->root_ = builder.expression();
  } catch (const not_prepared&) {
    return nullptr;
  }
  out->cost_ += sizeof(TDB3PreparedExpr);
  return out;
}
