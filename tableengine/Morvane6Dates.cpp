#include "tableengine/Morvane6Dates.h"

#include <algorithm>
#include <cmath>

#include "classlib/DateTime.h"
#include "classlib/Exception.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Globals.h"

namespace {

// The system's short date form and the span of its two-digit-year window.
constexpr char kShortDateFormat[] = "d/m/y";
constexpr int kTwoDigitYearWindow = 50;

// Date serials of 1 January 0001 and 31 December 9999, the range the class library's
// calendar covers.
constexpr double kMinSerial = -693593.0;
constexpr double kMaxSerial = 2958465.0;

std::unique_ptr<TzkDBFDate> g_dbfdate;

[[noreturn]] void invalid_date(std::string_view text) {
  throw EConvertError("'%s' is not a valid date", std::string(text));
}

// Reads a text in the short date form: day, month and year in the form's order,
// separated by the date separator ('-'; '/' is taken as well, since '/' is what the
// form itself is written with). Two parts mean the current year; a year of one or two
// digits is placed in the fifty-year window around today.
double str_to_date(std::string_view text) {
  std::string s = Text::Trim(text);
  int parts[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  int count = 0;
  size_t k = 0;
  while (true) {
    if (count == 3) invalid_date(text);
    size_t start = k;
    int64_t v = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
      v = v * 10 + (s[k] - '0');
      if (v > 99999) invalid_date(text);
      ++k;
    }
    if (k == start) invalid_date(text);
    digits[count] = static_cast<int>(k - start);
    parts[count++] = static_cast<int>(v);
    if (k == s.size()) break;
    if (s[k] != '-' && s[k] != '/') invalid_date(text);
    ++k;
  }
  if (count < 2) invalid_date(text);
  // The form "d/m/y" orders the parts day, month, year.
  int day = parts[0], month = parts[1], year = 0;
  int year_now = 0, m_now = 0, d_now = 0;
  DateTime::DecodeDate(DateTime::Now(), year_now, m_now, d_now);
  if (count == 2) {
    year = year_now;
  } else {
    year = parts[2];
    if (digits[2] <= 2) {
      int base = year_now - kTwoDigitYearWindow;
      year += base / 100 * 100;
      if (year < base) year += 100;
    }
  }
  TDateTime dt = 0;
  if (!DateTime::TryEncodeDate(year, month, day, dt)) invalid_date(text);
  return dt;
}

bool decode_serial(double serial, int& year, int& month, int& day) {
  if (serial < kMinSerial || serial > kMaxSerial) return false;
  DateTime::DecodeDate(serial, year, month, day);
  return true;
}

}  // namespace

TzkDBFDate::TzkDBFDate()
    : FJULOFFSET(Morvane6Globals::DBASEJUL19800101 - 29221), FFORCECENTURY(true) {}

int32_t TzkDBFDate::DATE() const {
  return static_cast<int32_t>(std::floor(DateTime::Date())) + FJULOFFSET;
}

int32_t TzkDBFDate::MDY2JUL(uint16_t MONTH, uint16_t DAY, uint16_t YEAR) const {
  return static_cast<int32_t>(DateTime::EncodeDate(YEAR, MONTH, DAY)) + FJULOFFSET;
}

void TzkDBFDate::JUL2MDY(int32_t JUL, uint16_t& MONTH, uint16_t& DAY, uint16_t& YEAR) const {
  int y = 0, m = 0, d = 0;
  if (!decode_serial(static_cast<double>(JUL) - FJULOFFSET, y, m, d)) y = m = d = 0;
  MONTH = static_cast<uint16_t>(m);
  DAY = static_cast<uint16_t>(d);
  YEAR = static_cast<uint16_t>(y);
}

int32_t TzkDBFDate::DOW(int32_t NV) const {
  if (NV <= 0) return 0;
  // Day serial 0 (30 December 1899) was a Saturday.
  int64_t serial = static_cast<int64_t>(NV) - FJULOFFSET;
  int64_t r = ((serial % 7) + 7 + 6) % 7;  // 0 = Sunday
  return static_cast<int32_t>(r) + 1;
}

std::string TzkDBFDate::DTOS(int32_t NV) const {
  int y = 0, m = 0, d = 0;
  if (NV <= 0 || !decode_serial(static_cast<double>(NV) - FJULOFFSET, y, m, d))
    return std::string(8, ' ');
  return Format("%.4d%.2d%.2d", y, m, d);
}

std::string TzkDBFDate::date_pattern() const {
  std::string form = Text::UpperCase(kShortDateFormat);
  if (FFORCECENTURY) {
    while (form.find("YYYY") == std::string::npos) {
      size_t at = form.find('Y');
      form.insert(at == std::string::npos ? 0 : at, 1, 'Y');
    }
  }
  return form;
}

std::string TzkDBFDate::DTOC(int32_t NV) const {
  std::string form = date_pattern();
  double serial = static_cast<double>(NV) - FJULOFFSET;
  int y = 0, m = 0, d = 0;
  if (NV <= 0 || !decode_serial(serial, y, m, d)) return std::string(form.size(), ' ');
  return DateTime::FormatDateTime(form, serial);
}

int32_t TzkDBFDate::CTOD(std::string_view SDATE) const {
  // 1. Cut trailing blanks; empty or all-zero gives the empty date.
  size_t end = SDATE.size();
  while (end > 0 && SDATE[end - 1] == ' ') --end;
  std::string_view cut = SDATE.substr(0, end);
  if (cut.empty() || SDATE == "00000000") return 0;
  // 2. Eight digits are yyyymmdd.
  if (cut.size() == 8 &&
      std::all_of(cut.begin(), cut.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int year = (cut[0] - '0') * 1000 + (cut[1] - '0') * 100 + (cut[2] - '0') * 10 + (cut[3] - '0');
    int month = (cut[4] - '0') * 10 + (cut[5] - '0');
    int day = (cut[6] - '0') * 10 + (cut[7] - '0');
    TDateTime dt = 0;
    if (!DateTime::TryEncodeDate(year, month, day, dt)) return 0;
    // 3. Date serial plus the offset.
    return static_cast<int32_t>(dt) + FJULOFFSET;
  }
  return static_cast<int32_t>(str_to_date(cut)) + FJULOFFSET;
}

double TzkDBFDate::DBLOAD(std::string_view SDATE) const {
  int32_t jul = CTOD(SDATE);
  return jul <= 0 ? 0.0 : static_cast<double>(jul - FJULOFFSET);
}

namespace Morvane6Dates {

TzkDBFDate* DBFDATE = nullptr;

void initialize() {
  if (g_dbfdate) return;
  g_dbfdate = std::make_unique<TzkDBFDate>();
  DBFDATE = g_dbfdate.get();
}

void finalize() {
  DBFDATE = nullptr;
  g_dbfdate.reset();
}

int32_t CTOD(std::string_view STRN) {
  int32_t v = DBFDATE->CTOD(STRN);
  return v > 0 ? v : 0;
}

int32_t CURDATE() { return DBFDATE->DATE(); }
std::string DTOC(int32_t JUL) { return DBFDATE->DTOC(JUL); }
std::string DTOS(int32_t JUL) { return DBFDATE->DTOS(JUL); }

}  // namespace Morvane6Dates
