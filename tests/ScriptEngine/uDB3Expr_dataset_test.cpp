// The evaluator over a dataset: field values by type, the lookup order against memory
// variables, alias->field, and the dataset functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptEngine/uDB3Expr.h"
#include "classlib/DB.h"
#include "tests/classlib/MemDataSet.h"

using namespace uDB3Expr;

namespace {

// Fixture with a ten-column in-memory dataset of two rows: the first fills every column, and the
// second leaves most columns null and sets _DELETED.
class ExprDataset : public ::testing::Test {
 protected:
  void SetUp() override {
    ds_.add_column("NAME", ftString, 10);
    ds_.add_column("AGE", ftInteger);
    ds_.add_column("PRICE", ftFloat);
    ds_.add_column("OK", ftBoolean);
    ds_.add_column("BORN", ftDate);
    ds_.add_column("NOTES", ftMemo);
    ds_.add_column("CODE", ftFixedChar, 3);
    ds_.add_column("ID", ftAutoInc);
    ds_.add_column("BIG", ftLargeint);
    ds_.add_column("_DELETED", ftBoolean);
    // Values follow the order of the columns; CODE holds "AB" in a column of width 3.
    ds_.add_row({"Ann", 30, 2.5, true, DB::Value::Date(45657), "memo text", "AB", 1, 7, false});
    ds_.add_row({DB::Value(), DB::Value(), DB::Value(), false, DB::Value(), DB::Value(), "X", 2,
                 DB::Value(), true});
    // Opened after the rows are added, so the cursor starts on record 1 with BOF() true.
    ds_.Open();
    FCURRENTINTERP = nullptr;
  }

  struct Outcome {
    TDB3Value value;
    std::string error;
  };
  Outcome eval(const std::string& text) {
    TDB3Lexer lexer(text);
    Outcome o;
    try {
      // Unlike the builtins fixture, the dataset is passed as the third argument, so bare names
      // and alias->field read its current record.
      TDB3Expr expr(&lexer, &vars_, &ds_, nullptr);
      o.value = expr.EVALEXPR();
    } catch (const Exception& e) {
      o.error = std::string(e.ClassName()) + ": " + e.what();
    }
    return o;
  }
  struct Row {
    const char* text;
    const char* kind;
    const char* shown;
  };
  void check(const std::vector<Row>& rows) {
    static const char* const kLetters[] = {"C", "N", "L", "D", "U"};
    for (const Row& r : rows) {
      const Outcome o = eval(r.text);
      ASSERT_EQ(o.error, "") << r.text;
      EXPECT_STREQ(kLetters[o.value.KIND], r.kind) << r.text;
      EXPECT_EQ(DB3VALUETOSTR(o.value), r.shown) << r.text;
    }
  }

  TMemDataSet ds_;
  TDB3VarStore vars_;
};

// An autoincrement field comes back as character ("1"). Any alias reaches the current dataset, and
// a missing field, with or without an alias, gives nil instead of an error.
TEST_F(ExprDataset, FieldValuesByType) {
  check({
      {"NAME", "C", "Ann"},
      {"name + '!'", "C", "Ann!"},
      {"AGE + 1", "N", "31"},
      {"PRICE * 2", "N", "5"},
      {"OK", "L", ".T."},
      {"BORN + 1", "D", "01-01-25"},
      {"NOTES", "C", "memo text"},
      {"ID", "C", "1"},
      {"BIG * 2", "N", "14"},
      {"people->AGE", "N", "30"},
      {"x->name", "C", "Ann"},
      {"x->missing", "U", ""},
      {"missing", "U", ""},
  });
}

// Null fields read as nil, which counts as 0 in arithmetic (AGE + 1 is 1); OK holds a stored false
// and is not null.
TEST_F(ExprDataset, NullFieldsAreNil) {
  ds_.Next();
  check({
      {"NAME", "U", ""},
      {"NVL(NAME, 'none')", "C", "none"},
      {"AGE + 1", "N", "1"},
      {"BORN", "U", ""},
      {"ISBLANK(PRICE)", "L", ".T."},
      {"OK", "L", ".F."},
  });
}

// A bare name finds the memory variable first (99), while m->AGE still reads the field (30).
TEST_F(ExprDataset, MemoryVariablesComeFirst) {
  vars_.SETVAR("age", DB3MAKENUM(99));
  check({{"AGE", "N", "99"}, {"m->AGE", "N", "30"}, {"TYPE('age')", "C", "N"}});
  vars_.SETVAR("name", DB3MAKENUM(1));
  // TYPE() looks at the field before the memory variable.
  check({{"TYPE('name')", "C", "C"}, {"name", "N", "1"}});
}

// String and fixed-char fields give C; integer, float and large-int fields give N. Memo gives M
// and autoincrement gives U.
TEST_F(ExprDataset, TypeOfFields) {
  check({
      {"TYPE('name')", "C", "C"},
      {"TYPE('CODE')", "C", "C"},
      {"TYPE('AGE')", "C", "N"},
      {"TYPE('price')", "C", "N"},
      {"TYPE('BIG')", "C", "N"},
      {"TYPE('ok')", "C", "L"},
      {"TYPE('BORN')", "C", "D"},
      {"TYPE('NOTES')", "C", "M"},
      {"TYPE('ID')", "C", "U"},
      {"TYPE('nothing')", "C", "U"},
  });
}

// FCOUNT counts _DELETED too. FIELD truncates 2.4 to 2 and gives empty text for a position outside
// 1 to 10 or for a non-number.
TEST_F(ExprDataset, DatasetFunctions) {
  check({
      {"FCOUNT()", "N", "10"},
      {"FIELD(1)", "C", "NAME"},
      {"FIELD(2.4)", "C", "AGE"},
      {"FIELD(10)", "C", "_DELETED"},
      {"FIELD(0)", "C", ""},
      {"FIELD(11)", "C", ""},
      {"FIELD(-1)", "C", ""},
      {"FIELD('x')", "C", ""},
      {"RECNO()", "N", "1"},
      {"RECCOUNT()", "N", "2"},
      {"BOF()", "L", ".T."},
      {"EOF()", "L", ".F."},
      {"DELETED()", "L", ".F."},
  });
  // The second row has _DELETED set, so DELETED() turns true here; one more Next passes the last
  // row, and EOF() becomes true.
  ds_.Next();
  check({{"RECNO()", "N", "2"}, {"BOF()", "L", ".F."}, {"DELETED()", "L", ".T."}});
  ds_.Next();
  check({{"EOF()", "L", ".T."}});
}

}  // namespace
