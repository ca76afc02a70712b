// Typed fields: native buffer formats, conversions, range checks, calculated fields
// and blob fields through their streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classlib/DB.h"
#include "tests/classlib/MemDataSet.h"

namespace {

// Returns "Class: message" for an Exception thrown by f, or "no error", so each expectation pins
// the error class as well as its text.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.what();
  }
  return "no error";
}

// Copies the field's native buffer into a T, so T must be exactly DataSize bytes; the expectation
// fails if GetData returns false.
template <typename T>
T raw(const TField* f) {
  T v{};
  EXPECT_TRUE(f->GetData(&v));
  return v;
}

}  // namespace

TEST(DataSetFields, DefaultFieldClassesAndSizes) {
  TMemDataSet ds;
  struct Case {
    const char* name;
    TFieldType type;
    int size;
    int data_size;
  };
  // DataSize is the native buffer width. A size-12 string takes 13 bytes with its terminator, a
  // boolean 2, a date or time 4, a date-time 8, and memo and blob 0.
  const std::vector<Case> cases = {
      {"S", ftString, 12, 13}, {"SI", ftSmallint, 0, 2}, {"I", ftInteger, 0, 4},
      {"W", ftWord, 0, 2},     {"L", ftLargeint, 0, 8},  {"B", ftBoolean, 0, 2},
      {"F", ftFloat, 0, 8},    {"C", ftCurrency, 0, 8},  {"D", ftDate, 0, 4},
      {"T", ftTime, 0, 4},     {"DT", ftDateTime, 0, 8}, {"M", ftMemo, 0, 0},
      {"BL", ftBlob, 0, 0},
  };
  for (const Case& c : cases) ds.add_column(c.name, c.type, c.size);
  ds.Open();
  ASSERT_EQ(ds.FieldCount(), static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    TField* f = ds.Fields(static_cast<int>(i));
    EXPECT_EQ(f->DataType(), cases[i].type);
    EXPECT_EQ(f->DataSize(), cases[i].data_size);
    // FieldNo counts from 1 in column order.
    EXPECT_EQ(f->FieldNo(), static_cast<int>(i) + 1);
  }
  EXPECT_NE(dynamic_cast<TSmallintField*>(ds.FieldByName("SI")), nullptr);
  EXPECT_NE(dynamic_cast<TLargeintField*>(ds.FieldByName("L")), nullptr);
  EXPECT_NE(dynamic_cast<TCurrencyField*>(ds.FieldByName("C")), nullptr);
  EXPECT_NE(dynamic_cast<TDateField*>(ds.FieldByName("D")), nullptr);
  EXPECT_NE(dynamic_cast<TMemoField*>(ds.FieldByName("M")), nullptr);
  EXPECT_TRUE(ds.FieldByName("M")->IsBlob());
}

TEST(DataSetFields, NativeFormats) {
  TMemDataSet ds;
  ds.add_column("S", ftString, 5);
  ds.add_column("SI", ftSmallint);
  ds.add_column("I", ftInteger);
  ds.add_column("L", ftLargeint);
  ds.add_column("B", ftBoolean);
  ds.add_column("F", ftFloat);
  ds.add_column("D", ftDate);
  ds.add_column("DT", ftDateTime);
  ds.Open();
  ds.Append();
  ds.FieldByName("S")->SetAsString("abcdefg");  // cut to the size, zero-terminated
  ds.FieldByName("SI")->SetAsInteger(-2);
  ds.FieldByName("I")->SetAsInteger(-70000);
  ds.FieldByName("L")->SetAsInteger(int64_t{1} << 40);
  ds.FieldByName("B")->SetAsBoolean(true);
  ds.FieldByName("F")->SetAsFloat(2.5);
  ds.FieldByName("D")->SetAsDateTime(DateTime::EncodeDate(2024, 12, 31));
  ds.FieldByName("DT")->SetAsDateTime(DateTime::EncodeDate(2024, 12, 31) +
                                      DateTime::EncodeTime(23, 59, 59, 999));
  ds.Post();

  char text[6];
  ASSERT_TRUE(ds.FieldByName("S")->GetData(text));
  EXPECT_EQ(std::string(text, 6), std::string("abcde\0", 6));
  EXPECT_EQ(raw<int16_t>(ds.FieldByName("SI")), -2);
  EXPECT_EQ(raw<int32_t>(ds.FieldByName("I")), -70000);
  EXPECT_EQ(raw<int64_t>(ds.FieldByName("L")), int64_t{1} << 40);
  // True is stored as -1 in a 16-bit word, and false as 0.
  EXPECT_EQ(raw<int16_t>(ds.FieldByName("B")), -1);
  EXPECT_EQ(raw<double>(ds.FieldByName("F")), 2.5);
  EXPECT_EQ(raw<int32_t>(ds.FieldByName("D")), 739251);
  // A date-time holds milliseconds: the day number times 86400000 plus the milliseconds of the
  // day, so 23:59:59.999 adds 86399999.
  EXPECT_EQ(raw<double>(ds.FieldByName("DT")), 739251.0 * 86400000.0 + 86399999.0);

  ds.Edit();
  ds.FieldByName("B")->SetAsBoolean(false);
  ds.FieldByName("D")->SetAsDateTime(0);  // 30 December 1899
  ds.Post();
  EXPECT_EQ(raw<int16_t>(ds.FieldByName("B")), 0);
  // TDateTime 0 is stored as day 693594, so a date field holds the TDateTime day plus 693594; the
  // 739251 above is TDateTime day 45657.
  EXPECT_EQ(raw<int32_t>(ds.FieldByName("D")), 693594);
}

TEST(DataSetFields, DateRoundTrips) {
  struct Case {
    int y, m, d, h, n, s, ms;
    int32_t days;
  };
  // Year 1 stores day 1 and the last case stores day 3652059. The second case shows that a time
  // added to TDateTime 0 leaves the stored day unchanged.
  const std::vector<Case> cases = {
      {1899, 12, 30, 0, 0, 0, 0, 693594},       {1899, 12, 30, 12, 0, 0, 1, 693594},
      {2024, 12, 31, 0, 0, 0, 0, 739251},       {2024, 12, 31, 8, 30, 15, 123, 739251},
      {2024, 12, 31, 23, 59, 59, 999, 739251},  {1, 1, 1, 0, 0, 0, 0, 1},
      {9999, 12, 31, 23, 59, 59, 999, 3652059},
  };
  TMemDataSet ds;
  ds.add_column("D", ftDate);
  ds.add_column("DT", ftDateTime);
  ds.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    const TDateTime date = DateTime::EncodeDate(c.y, c.m, c.d);
    const TDateTime when = date + DateTime::EncodeTime(c.h, c.n, c.s, c.ms);
    ds.Append();
    ds.FieldByName("D")->SetAsDateTime(when);  // the date part only
    ds.FieldByName("DT")->SetAsDateTime(when);
    ds.Post();
    EXPECT_EQ(raw<int32_t>(ds.FieldByName("D")), c.days);
    EXPECT_EQ(ds.FieldByName("D")->AsDateTime(), date);
    // Milliseconds survive exactly: 08:30:15.123 adds (510 * 60 + 15) * 1000 + 123 = 30615123 to
    // the day's base.
    EXPECT_EQ(raw<double>(ds.FieldByName("DT")),
              c.days * 86400000.0 + ((c.h * 60 + c.n) * 60 + c.s) * 1000.0 + c.ms);
    int h, n, s, ms;
    DateTime::DecodeTime(ds.FieldByName("DT")->AsDateTime(), h, n, s, ms);
    EXPECT_EQ(ms, c.ms);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(std::floor(ds.FieldByName("DT")->AsDateTime()), date);
  }
  ds.Append();
  // A value beyond the last encodable day fails in date encoding with EConvertError, not with a
  // range error.
  EXPECT_EQ(error_of([&] { ds.FieldByName("D")->SetAsDateTime(3e6); }),
            "EConvertError: Invalid argument to date encode");
  ds.Cancel();
}

TEST(DataSetFields, IntegerRangeChecks) {
  TMemDataSet ds;
  ds.add_column("SI", ftSmallint);
  ds.add_column("W", ftWord);
  ds.add_column("I", ftInteger);
  ds.add_column("L", ftLargeint);
  ds.Open();
  ds.Append();
  struct Case {
    const char* field;
    double value;
    const char* error;  // nullptr: stored
  };
  // SetAsFloat checks the field's range before storing. The message prints the value in its
  // shortest form, so 1e19 appears as 1E19. 9e15 is below 2^53, so the large-int field returns it
  // exactly as a double.
  const std::vector<Case> cases = {
      {"SI", 32767, nullptr},
      {"SI", -32768, nullptr},
      {"SI", 32768,
       "ERangeError: 32768 is not a valid value for field 'SI'. The allowed range is -32768 to "
       "32767"},
      {"SI", -32769,
       "ERangeError: -32769 is not a valid value for field 'SI'. The allowed range is -32768 to "
       "32767"},
      {"W", 65535, nullptr},
      {"W", -1,
       "ERangeError: -1 is not a valid value for field 'W'. The allowed range is 0 to 65535"},
      {"I", 2147483647, nullptr},
      {"I", 2147483648.0,
       "ERangeError: 2147483648 is not a valid value for field 'I'. The allowed range is "
       "-2147483648 to 2147483647"},
      {"L", 9.0e15, nullptr},
      {"L", 1e19,
       "ERangeError: 1E19 is not a valid value for field 'L'. The allowed range is "
       "-9223372036854775808 to 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
    TField* f = ds.FieldByName(c.field);
    const std::string got = error_of([&] { f->SetAsFloat(c.value); });
    if (c.error) {
      EXPECT_EQ(got, c.error);
    } else {
      EXPECT_EQ(got, "no error");
      EXPECT_EQ(f->AsFloat(), c.value);
    }
  }
  auto* i = dynamic_cast<TIntegerField*>(ds.FieldByName("I"));
  // Both limits are inclusive: 11 is refused and 10 accepted.
  i->SetMinValue(1);
  i->SetMaxValue(10);
  EXPECT_EQ(error_of([&] { i->SetAsInteger(11); }),
            "ERangeError: 11 is not a valid value for field 'I'. The allowed range is 1 to 10");
  i->SetAsInteger(10);
  // Rounding to the nearest integer, halves to even.
  i->SetAsFloat(2.5);
  EXPECT_EQ(i->AsInteger(), 2);
  i->SetAsFloat(3.5);
  EXPECT_EQ(i->AsInteger(), 4);
  // Text must be a whole integer, but spaces around it are trimmed, and an empty string sets the
  // field to null.
  EXPECT_EQ(error_of([&] { i->SetAsString("12x"); }),
            "EConvertError: '12x' is not a valid integer value");
  i->SetAsString(" 7 ");
  EXPECT_EQ(i->AsString(), "7");
  i->SetAsString("");
  EXPECT_TRUE(i->IsNull());
  ds.Cancel();
}

TEST(DataSetFields, Conversions) {
  TMemDataSet ds;
  ds.add_column("S", ftString, 20);
  ds.add_column("F", ftFloat);
  ds.add_column("B", ftBoolean);
  ds.add_column("D", ftDate);
  ds.add_column("DT", ftDateTime);
  ds.Open();
  ds.Append();
  TField* s = ds.FieldByName("S");
  TField* f = ds.FieldByName("F");
  TField* b = ds.FieldByName("B");
  TField* d = ds.FieldByName("D");
  TField* dt = ds.FieldByName("DT");
  struct Case {
    const char* what;
    std::function<std::string()> got;
    const char* want;
  };
  // The cases run in order on shared fields, so a later case can depend on an earlier one: "value
  // of a null" reads F after "null text" cleared it.
  const std::vector<Case> cases = {
      {"float text",
       [&] {
         // Float text carries 15 significant digits.
         f->SetAsFloat(1.0 / 3);
         return f->AsString();
       },
       "0.333333333333333"},
      {"float from text",
       [&] {
         f->SetAsString("12.5");
         return Format("%g", f->AsFloat());
       },
       "12.5"},
      {"float bad text", [&] { return error_of([&] { f->SetAsString("x1"); }); },
       "EConvertError: 'x1' is not a valid floating point value"},
      {"float as integer",
       [&] {
         f->SetAsFloat(2.5);
         // AsInteger rounds half to even, so 2.5 gives 2.
         return std::to_string(f->AsInteger());
       },
       "2"},
      {"string as float",
       [&] {
         s->SetAsString(" 3.25 ");
         return Format("%g", s->AsFloat());
       },
       "3.25"},
      {"string as integer",
       [&] {
         s->SetAsString("abc");
         return error_of([&] { (void)s->AsInteger(); });
       },
       "EConvertError: 'abc' is not a valid integer value"},
      {"string from float",
       [&] {
         s->SetAsFloat(0.5);
         return s->AsString();
       },
       "0.5"},
      {"string as boolean",
       [&] {
         // Text such as "yes" reads as true.
         s->SetAsString("yes");
         return std::string(s->AsBoolean() ? "T" : "F");
       },
       "T"},
      {"boolean text",
       [&] {
         b->SetAsBoolean(true);
         return b->AsString();
       },
       "True"},
      {"boolean from text",
       [&] {
         b->SetAsString("f");
         return b->AsString();
       },
       "False"},
      {"boolean from .T.",
       [&] {
         b->SetAsString(".T.");
         return b->AsString();
       },
       "True"},
      {"boolean bad text", [&] { return error_of([&] { b->SetAsString("maybe"); }); },
       "EConvertError: 'maybe' is not a valid boolean value for field 'B'"},
      {"date text",
       [&] {
         // Dates print as day-month-two-digit year, with no leading zeros.
         d->SetAsDateTime(DateTime::EncodeDate(2024, 12, 31));
         return d->AsString();
       },
       "31-12-24"},
      {"date from text",
       [&] {
         d->SetAsString("2024-02-29");
         return d->AsString();
       },
       "29-2-24"},
      {"date from d/m/y",
       [&] {
         // The text is read day first: 45717 is 60 days (31 + 28 + 1) after the 45657 of the "date
         // text" case, while a month-first reading would give 45660.
         d->SetAsString("1/3/2025");
         return Format("%g", d->AsFloat());
       },
       "45717"},
      {"date bad text", [&] { return error_of([&] { d->SetAsString("31/2/2024"); }); },
       "EConvertError: '31/2/2024' is not a valid date and time"},
      {"date-time text",
       [&] {
         dt->SetAsString("2024-12-31 08:05:09");
         return dt->AsString();
       },
       "31-12-24 08:05:09"},
      {"date-time at midnight",
       [&] {
         // At midnight the time part is left out of the text.
         dt->SetAsDateTime(DateTime::EncodeDate(2024, 1, 2));
         return dt->AsString();
       },
       "2-1-24"},
      {"float as date", [&] { return error_of([&] { (void)b->AsDateTime(); }); },
       "EDatabaseError: Cannot access field 'B' as type DateTime"},
      {"null text",
       [&] {
         f->Clear();
         return f->AsString() + (f->IsNull() ? "null" : "value");
       },
       "null"},
      {"value of a null", [&] { return std::string(f->AsValue().is_null() ? "null" : "value"); },
       "null"},
      {"set value",
       [&] {
         f->SetAsValue(DB::Value(4.0));
         return f->AsString();
       },
       "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got(), c.want);
  }
  ds.Cancel();
}

TEST(DataSetFields, CalculatedField) {
  TMemDataSet ds;
  ds.add_column("NAME", ftString, 10);
  ds.add_column("QTY", ftInteger);
  ds.add_row({"A", 2});
  ds.add_row({"B", 5});
  // Persistent fields: the data fields and one calculated field.
  auto name = std::make_unique<TStringField>(10);
  name->SetFieldName("NAME");
  auto qty = std::make_unique<TIntegerField>();
  qty->SetFieldName("QTY");
  auto twice = std::make_unique<TFloatField>();
  twice->SetFieldName("TWICE");
  twice->SetFieldKind(fkCalculated);
  auto label = std::make_unique<TStringField>(8);
  label->SetFieldName("LABEL");
  label->SetFieldKind(fkCalculated);
  ds.Fields().Add(std::move(name));
  ds.Fields().Add(std::move(qty));
  TField* twice_f = ds.Fields().Add(std::move(twice));
  TField* label_f = ds.Fields().Add(std::move(label));
  int calcs = 0;
  // The handler runs with the dataset in dsCalcFields, where calculated fields may be set; setting
  // one in browse fails, as checked below.
  ds.OnCalcFields = [&](TDataSet* d) {
    ++calcs;
    EXPECT_EQ(d->State(), dsCalcFields);
    d->FieldByName("TWICE")->SetAsFloat(d->FieldByName("QTY")->AsFloat() * 2);
    d->FieldByName("LABEL")->SetAsString("#" + d->FieldByName("NAME")->AsString());
  };
  ds.Open();
  // Fields added before Open are persistent, so no default fields are created.
  EXPECT_FALSE(ds.DefaultFields());
  // Calculated fields have FieldNo -1 and live in a separate buffer. TWICE (DataSize 8) sits at
  // offset 0 and LABEL (DataSize 9) at offset 9, for a CalcFieldsSize of 19, so each takes one
  // byte more than its DataSize.
  EXPECT_EQ(twice_f->FieldNo(), -1);
  EXPECT_EQ(twice_f->Offset(), 0);
  EXPECT_EQ(label_f->Offset(), 9);
  EXPECT_EQ(ds.CalcFieldsSize(), 9 + 10);
  EXPECT_TRUE(twice_f->Calculated());
  EXPECT_EQ(twice_f->AsFloat(), 4);
  EXPECT_EQ(label_f->AsString(), "#A");
  ds.Next();
  EXPECT_EQ(twice_f->AsFloat(), 10);
  EXPECT_EQ(label_f->AsString(), "#B");
  // Changing a data field while editing recomputes the calculated ones.
  ds.Edit();
  ds.FieldByName("QTY")->SetAsInteger(7);
  EXPECT_EQ(twice_f->AsFloat(), 14);
  // Cancel recomputes the calculated fields from the restored values.
  ds.Cancel();
  EXPECT_EQ(twice_f->AsFloat(), 10);
  EXPECT_EQ(error_of([&] { twice_f->SetAsFloat(1); }),
            "EDatabaseError: Dataset not in edit or insert mode");
  // The open, the move, the edit change and the cancel each produced fresh calculated values, so
  // the handler ran at least four times.
  EXPECT_GT(calcs, 3);
  // Persistent fields outlive a close.
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 4);
  ds.Open();
  // Reopening binds the same field objects again and recomputes them for the first record.
  EXPECT_EQ(twice_f->AsFloat(), 4);
}

TEST(DataSetFields, PersistentFieldOfTheWrongTypeIsRefused) {
  TMemDataSet ds;
  ds.add_column("QTY", ftInteger);
  auto qty = std::make_unique<TStringField>(5);
  qty->SetFieldName("QTY");
  ds.Fields().Add(std::move(qty));
  // Opening checks each persistent field's class against its column and fails on a mismatch,
  // leaving the dataset closed.
  EXPECT_EQ(error_of([&] { ds.Open(); }),
            "EDatabaseError: Type mismatch for field 'QTY', expecting: String actual: Integer");
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(ds.FieldCount(), 1);  // the persistent field stays, unbound
  // FieldNo 0 shows the field is bound to no column.
  EXPECT_EQ(ds.Fields(0)->FieldNo(), 0);
  auto other = std::make_unique<TIntegerField>();
  other->SetFieldName("qty");
  // Names are compared without case, so "qty" clashes with "QTY".
  EXPECT_EQ(error_of([&] { ds.Fields().Add(std::move(other)); }),
            "EDatabaseError: Duplicate field name 'qty'");
}

TEST(DataSetFields, MemoThroughTheBlobStream) {
  TMemDataSet ds;
  ds.add_column("ID", ftInteger);
  ds.add_column("NOTES", ftMemo);
  ds.add_row({1, "first memo"});
  ds.add_row({2, DB::Value()});
  ds.Open();
  TField* notes = ds.FieldByName("NOTES");
  EXPECT_EQ(notes->AsString(), "first memo");
  EXPECT_FALSE(notes->IsNull());
  // BlobSize counts bytes: "first memo" has 10.
  EXPECT_EQ(dynamic_cast<TBlobField*>(notes)->BlobSize(), 10);
  {
    // The stream lives only in this block. The first Read returns all 10 bytes and the next
    // returns 0 at the end.
    std::unique_ptr<TStream> s = ds.CreateBlobStream(notes, bmRead);
    char buf[100];
    EXPECT_EQ(s->Read(buf, 100), 10);
    EXPECT_EQ(s->Read(buf, 100), 0);
  }
  EXPECT_EQ(error_of([&] { notes->SetAsString("x"); }),
            "EDatabaseError: Dataset not in edit or insert mode");
  // The second row holds a null memo, which reads as empty text.
  ds.Next();
  EXPECT_TRUE(notes->IsNull());
  EXPECT_EQ(notes->AsString(), "");
  ds.Edit();
  notes->SetAsString("second");
  EXPECT_EQ(notes->AsString(), "second");
  EXPECT_TRUE(ds.Modified());
  ds.Post();
  EXPECT_EQ(ds.cell(1, "NOTES").str, "second");
  ds.First();
  ds.Edit();
  notes->SetAsString("dropped");
  ds.Cancel();
  // Cancel discards the edited memo and shows the stored text again.
  EXPECT_EQ(notes->AsString(), "first memo");
  ds.Edit();
  notes->Clear();  // a write stream freed without writing empties the memo
  ds.Post();
  EXPECT_TRUE(notes->IsNull());
  EXPECT_EQ(ds.cell(0, "NOTES").str, "");
  notes->SetReadOnly(true);
  // Edit itself succeeds here; only the write to the read-only memo is refused.
  ds.Edit();
  EXPECT_EQ(error_of([&] { notes->SetAsString("x"); }),
            "EDatabaseError: Field 'NOTES' cannot be modified");
  ds.Cancel();
}
