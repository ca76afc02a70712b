// The variant: conversions of each kind, three-way comparison across kinds, checked
// arithmetic, and text storage kept across assignments.
#include "classlib/Variant.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a null, which the tests keep apart from the default empty variant.
Variant null_value() { return Variant::MakeNull(); }
Variant byte_value(uint8_t b) {
  Variant v;
  v.SetByte(b);
  return v;
}

TEST(Variant, Conversions) {
  struct Case {
    Variant value;
    const char* text;
    double number;
    bool logical;
  };
  // Each row gives the text, number and truth a variant converts to: true reads as -1, a whole
  // double prints without a point and 1e20 as "1E20", text keeps its blanks yet parses as a
  // number, and any non-zero number is true.
  const Case cases[] = {
      {Variant(), "", 0, false},
      {Variant(true), "True", -1, true},
      {Variant(false), "False", 0, false},
      {byte_value(65), "65", 65, true},
      {Variant(int32_t{-7}), "-7", -7, true},
      {Variant(2.5), "2.5", 2.5, true},
      {Variant(5.0), "5", 5, true},
      {Variant(1e20), "1E20", 1e20, true},
      {Variant(0.1), "0.1", 0.1, true},
      {Variant(" 12.5 "), " 12.5 ", 12.5, true},
      {Variant("0"), "0", 0, false},
      {Variant("true"), "true", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.AsString(), c.text);
    // The text "true" is a truth value but no number, so its AsDouble check is skipped.
    if (!(c.value.IsString() && std::string(c.text) == "true")) {
      EXPECT_EQ(c.value.AsDouble(), c.number);
    }
    EXPECT_EQ(c.value.AsBoolean(), c.logical);
  }
  EXPECT_EQ(null_value().AsString(), "");
  EXPECT_FALSE(null_value().AsBoolean());
}

TEST(Variant, ConversionErrors) {
  struct Case {
    Variant value;
    const char* message;
  };
  // Null cannot become a number, while text that does not parse, the empty text included, is
  // quoted in the message.
  const Case cases[] = {
      {null_value(), "Could not convert variant of type (Null) into type (Double)"},
      {Variant("abc"), "'abc' is not a valid floating point value"},
      {Variant(""), "'' is not a valid floating point value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)c.value.AsDouble();
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  EXPECT_THROW((void)Variant("maybe").AsBoolean(), EConvertError);
}

TEST(Variant, IntegerRoundsHalfToEvenAndIsRangeChecked) {
  struct Case {
    double value;
    int32_t expected;
  };
  // AsInteger rounds half to even, so 65.5 and 66.5 both give 66; beyond the 32-bit range it
  // throws.
  const Case cases[] = {{65.5, 66}, {66.5, 66}, {-2.5, -2}, {-2.6, -3}, {2147483647.0, 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(Variant(c.value).AsInteger(), c.expected) << c.value;
  EXPECT_THROW((void)Variant(2147483648.0).AsInteger(), ERangeError);
  EXPECT_THROW((void)Variant(-1e300).AsInteger(), ERangeError);
}

TEST(Variant, CompareAcrossKinds) {
  struct Case {
    Variant a, b;
    int expected;
  };
  // Text against text compares bytes, text against a number is read as a number, empty equals 0
  // and empty text but is below other text, and null is below everything except null.
  const Case cases[] = {
      {Variant("abc"), Variant("abd"), -1},
      {Variant("abc"), Variant("ab"), 1},
      {Variant("B"), Variant("a"), -1},  // byte order, case-sensitive
      {Variant("ab"), Variant("ab"), 0},
      {Variant(1.0), Variant(int32_t{1}), 0},
      {byte_value(3), Variant(2.5), 1},
      {Variant("10"), Variant(9.0), 1},  // text read as a number
      {Variant(9.0), Variant("10"), -1},
      {Variant(true), Variant(false), 1},
      {Variant("True"), Variant(true), 0},
      {null_value(), Variant(1.0), -1},
      {Variant(""), null_value(), 1},
      {null_value(), null_value(), 0},
      {Variant(), Variant(0.0), 0},
      {Variant(), Variant(""), 0},
      {Variant(), Variant("x"), -1},
      {Variant(2.0), Variant(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.AsString() + " vs " + c.b.AsString());
    EXPECT_EQ(c.a.Compare(c.b), c.expected);
  }
  // Text that does not read as a number cannot be compared with one.
  EXPECT_THROW((void)Variant("x").Compare(Variant(1.0)), EConvertError);
  EXPECT_TRUE(null_value().Equals(null_value()));
  // Null equals null but not the empty variant.
  EXPECT_FALSE(null_value().Equals(Variant()));
  EXPECT_TRUE(Variant(int32_t{2}).Equals(Variant(2.0)));
}

TEST(Variant, CheckedArithmetic) {
  EXPECT_EQ(Variant::Add(Variant(int32_t{2}), Variant(0.5)), 2.5);
  // Text operands are read as numbers, so "5" minus 1.0 gives 4.
  EXPECT_EQ(Variant::Sub(Variant("5"), Variant(1.0)), 4);
  EXPECT_EQ(Variant::Mul(byte_value(3), Variant(2.0)), 6);
  EXPECT_EQ(Variant::Div(Variant(1.0), Variant(4.0)), 0.25);
  EXPECT_THROW(Variant::Div(Variant(1.0), Variant(0.0)), EZeroDivide);
  EXPECT_THROW(Variant::Mul(Variant(1e300), Variant(1e300)), EOverflow);
}

TEST(Variant, TextStorageIsKeptAcrossKinds) {
  Variant v;
  // The text buffer outlives a switch to a double: setting text again reuses the same storage,
  // which the pointer check shows.
  v.SetString(std::string(100, 'x'));
  const char* storage = v.StringRef().data();
  v.SetDouble(1.5);
  v.SetString("short");
  EXPECT_EQ(v.StringRef().data(), storage);
  // NewString hands out an emptied buffer for building text in place, and the variant is text from
  // then on.
  std::string& s = v.NewString();
  EXPECT_TRUE(s.empty());
  s.append("built");
  EXPECT_EQ(v.AsString(), "built");
  EXPECT_EQ(v.Type(), VarType::String);
  v.Clear();
  EXPECT_TRUE(v.IsEmpty());
}

}  // namespace
