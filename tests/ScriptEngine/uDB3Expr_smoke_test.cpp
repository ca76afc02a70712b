/*
 * Checks that a bare evaluator, with its own variable store and no dataset or interpreter, handles
 * arithmetic, concatenation, STR padding and fifteen-digit division.
 */
#include <gtest/gtest.h>

#include "ScriptEngine/uDB3Expr.h"

namespace {

std::string eval_text(const std::string& text) {
  TDB3VarStore vars;
  TDB3Lexer lexer(text);
  TDB3Expr expr(&lexer, &vars, nullptr, nullptr);
  return uDB3Expr::DB3VALUETOSTR(expr.EVALEXPR());
}

TEST(ExprSmoke, Evaluates) {
  EXPECT_EQ(eval_text("1 + 2 * 3"), "7");
  EXPECT_EQ(eval_text("'ab' + 'cd'"), "abcd");
  EXPECT_EQ(eval_text("STR(3.14159, 8, 2)"), "    3.14");
  EXPECT_EQ(eval_text("1/3"), "0.333333333333333");
}

}  // namespace
