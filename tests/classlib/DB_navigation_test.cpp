#include <gtest/gtest.h>

#include "classlib/DB.h"
#include "tests/classlib/MemDataSet.h"

namespace {

void people(TMemDataSet& ds, int rows) {
  ds.add_column("NAME", ftString, 10);
  ds.add_column("AGE", ftInteger);
  for (int i = 1; i <= rows; ++i) ds.add_row({"P" + std::to_string(i), i * 10});
}

}  // namespace

TEST(DataSetNavigation, SmokeTest) {
  TMemDataSet ds;
  people(ds, 3);
  ds.Open();
  EXPECT_EQ(ds.FieldCount(), 2);
  EXPECT_EQ(ds.Fields(0)->AsString(), "P1");
  ds.Next();
  EXPECT_EQ(ds.FieldByName("age")->AsInteger(), 20);
}
