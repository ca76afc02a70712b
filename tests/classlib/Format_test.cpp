/*
 * Exercises Format against expected strings for a range of directives (widths, precision, hex,
 * floats, grouped numbers, indexed and starred arguments, 64-bit limits), checks that bad
 * directives or mismatched arguments raise EConvertError with its exact message and class name,
 * and checks that exception constructors format their message and that ClassName reports the
 * derived class through a base reference.
 */
#include "classlib/Format.h"

#include <gtest/gtest.h>

#include "classlib/Exception.h"

TEST(Format, Directives) {
  struct Case {
    std::string got, want;
  };
  // The expected strings pin down behaviour that is easy to get wrong: %x prints uppercase, -1
  // under %x shows its 32-bit form, %f without precision gives two decimals, %.0f of 2.5 gives 2,
  // and %1:s takes the argument by index.
  const Case cases[] = {
      {Format("%s-%d", "a", 5), "a-5"},
      {Format("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Format("%.3d", 7), "007"},
      {Format("%x", 255), "FF"},
      {Format("%.4x", 255), "00FF"},
      {Format("%x", -1), "FFFFFFFF"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%f", 2.5), "2.50"},
      {Format("%.0f", 2.5), "2"},
      {Format("%8.2f", -1.005), "   -1.00"},
      {Format("%.2f", -0.001), "0.00"},
      {Format("%n", 1234567.891), "1,234,567.89"},
      {Format("%.0n", -1234567.0), "-1,234,567"},
      {Format("%e", 1000.0), "1.00000000000000E+003"},
      {Format("%g", 0.5), "0.5"},
      {Format("%g", 1e20), "1E20"},
      {Format("%g", 1.5e-7), "1.5E-7"},
      {Format("%g", 123456.0), "123456"},
      {Format("%%%s%%", "x"), "%x%"},
      {Format("%.2s", "abcdef"), "ab"},
      {Format("%1:s %0:s", "a", "b"), "b a"},
      {Format("%*d", 4, 9), "   9"},
      {Format("%d", int64_t{-9223372036854775807} - 1), "-9223372036854775808"},
      {Format("%u", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Format("%s", 'c'), "c"},
  };
  // EXPECT_EQ keeps going after a failure, so one wrong directive does not hide the rest.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchRaises) {
  EXPECT_THROW(Format("%d", "text"), EConvertError);
  // A directive with no argument left, an unknown letter and a lone trailing percent sign all
  // count as format errors.
  EXPECT_THROW(Format("%s"), EConvertError);
  EXPECT_THROW(Format("%q", 1), EConvertError);
  EXPECT_THROW(Format("abc%"), EConvertError);
  // A float given to %d must raise, and the message must quote the offending directive.
  try {
    Format("%d", 1.5);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
}

TEST(Exception, FormattingConstructor) {
  EConvertError e("'%s' is not a valid integer value", std::string("x1"));
  EXPECT_EQ(e.Message(), "'x1' is not a valid integer value");
  EZeroDivide z("Division by zero");
  // ClassName is read through a base reference, so it must report the dynamic type, not
  // EMathError.
  const EMathError& base = z;
  EXPECT_STREQ(base.ClassName(), "EZeroDivide");
}
