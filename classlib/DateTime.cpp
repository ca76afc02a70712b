/*
 * Validates and encodes calendar dates and clock times into TDateTime day counts, converts between
 * TDateTime and TTimeStamp, decodes them back, reads the wall clock and formats values by a
 * pattern. Decoding, DayOfWeek and formatting all go through DateTimeToTimeStamp, so a NaN,
 * infinite or out-of-range value throws EConvertError there. Now combines the clock hook's
 * seconds, broken down by localtime_r, with its microseconds. format_into decodes the value once,
 * then walks the pattern; the composite directives (c, t, ddddd, dddddd) call it again one level
 * deeper, and nothing recurses past depth 2.
 */
#include "classlib/DateTime.h"

#include <sys/time.h>

#include <cmath>
#include <ctime>

#include "classlib/Exception.h"
#include "classlib/Text.h"

namespace DateTime {

const char* const kShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
const char* const kShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonthNames[12] = {"January", "February", "March",     "April",
                                         "May",     "June",     "July",      "August",
                                         "September", "October", "November", "December"};

namespace {
ClockHook& clock_hook() {
  // The function-local static is built on first use, so SetClockHook works whatever order static
  // objects start in.
  static ClockHook hook;
  return hook;
}
}  // namespace

void SetClockHook(ClockHook hook) { clock_hook() = std::move(hook); }

WallTime ReadWallClock() {
  // A set hook replaces gettimeofday entirely.
  if (clock_hook()) return clock_hook()();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return WallTime{static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1..12 yields 0 days, so TryEncodeDate rejects any day for it.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  // Days before the month in a common year.
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int doy = kBefore[month - 1] + day + (month > 2 && IsLeapYear(year) ? 1 : 0);
  int i = year - 1;
  // i full years before year, plus their leap days, plus doy gives the day number with 0001-01-01
  // as 1; subtracting kDateDelta moves zero to 1899-12-30. For 1899-12-30: 1898*365 + 474 - 18 + 4
  // = 693230, doy = 334 + 30 = 364, total 693594, result 0.
  out = static_cast<double>(i * 365 + i / 4 - i / 100 + i / 400 + doy - kDateDelta);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r = 0;
  if (!TryEncodeDate(year, month, day, r))
    throw EConvertError("Invalid argument to date encode");
  return r;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 ||
      msec > 999)
    return false;
  // The time is the fraction of a day: 12:00:00.000 is 43200000 / 86400000 = 0.5.
  out = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r = 0;
  if (!TryEncodeTime(hour, min, sec, msec, r))
    throw EConvertError("Invalid argument to time encode");
  return r;
}

TTimeStamp DateTimeToTimeStamp(TDateTime dt) {
  // The limit of 3.0e6 days keeps the whole part, plus kDateDelta, inside int32.
  if (std::isnan(dt) || std::isinf(dt) || std::fabs(dt) > 3.0e6)
    throw EConvertError("Invalid argument to date encode");
  double whole = std::trunc(dt);
  TTimeStamp ts;
  // The time comes from the absolute fraction, so values before 1899-12-30 still give a positive
  // time: -1.25 truncates to day -1 (Date 693593) at 06:00.
  ts.Time = static_cast<int32_t>(std::llround(std::fabs(dt - whole) * kMSecsPerDay));
  ts.Date = static_cast<int32_t>(whole) + kDateDelta;
  // For example 0.9999999999 rounds to 86400000 ms. That becomes 00:00 of the next day, counted
  // away from zero to match the sign of dt.
  if (ts.Time >= 86400000) {  // rounding reached the next day
    ts.Time -= 86400000;
    ts.Date += dt < 0 ? -1 : 1;
  }
  return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  double days = static_cast<double>(ts.Date) - kDateDelta;
  double frac = ts.Time / kMSecsPerDay;
  // This reverses the sign rule of DateTimeToTimeStamp: for negative day counts the time is
  // subtracted.
  return days < 0 ? days - frac : days + frac;
}

double TimeStampToMSecs(const TTimeStamp& ts) {
  // The count starts from TTimeStamp's own day zero, not from the TDateTime epoch.
  return static_cast<double>(ts.Date) * kMSecsPerDay + ts.Time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  TTimeStamp ts;
  // floor rather than trunc, so negative milliseconds give an earlier Date and a Time in
  // 0..86399999.
  double days = std::floor(msecs / kMSecsPerDay);
  ts.Date = static_cast<int32_t>(days);
  ts.Time = static_cast<int32_t>(msecs - days * kMSecsPerDay);
  return ts;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  // Day numbers at or below zero fall before year 1 and are reported as all zeros.
  if (ts.Date <= 0) {
    year = month = day = 0;
    return;
  }
  // Civil-from-days on the proleptic Gregorian calendar, day 1 = 0001-01-01.
  int64_t z = static_cast<int64_t>(ts.Date) - 1 + 306;  // days since 0000-03-01
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // mp 10 and 11 are January and February, which belong to the next civil year.
  year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  int t = ts.Time;
  // ts.Time is already in 0..86399999, so hour is 0..23.
  hour = t / 3600000;
  t %= 3600000;
  min = t / 60000;
  t %= 60000;
  sec = t / 1000;
  msec = t % 1000;
}

int DayOfWeek(TDateTime dt) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  // Date 1 (0001-01-01) was a Monday: 1 % 7 = 1, giving 2. The fix-up keeps r non-negative for
  // negative Date values.
  int r = ts.Date % 7;
  if (r < 0) r += 7;
  return r + 1;
}

LocalTime ToLocal(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tmv{};
  localtime_r(&t, &tmv);
  return LocalTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                   tmv.tm_min,         tmv.tm_sec,     tmv.tm_wday, tmv.tm_gmtoff};
}

TDateTime UnixToDateTime(int64_t unix_seconds) {
  // 25569 is the day count of 1 January 1970 from 1899-12-30, so 86400 seconds gives 25570.0.
  return 25569.0 + static_cast<double>(unix_seconds) / 86400.0;
}

TDateTime Now() {
  WallTime w = ReadWallClock();
  LocalTime lt = ToLocal(w.seconds);
  // A leap second (60) is clamped to 59 because EncodeTime rejects it; microseconds / 1000 always
  // falls within 0..999.
  return EncodeDate(lt.year, lt.month, lt.day) +
         EncodeTime(lt.hour, lt.minute, lt.second > 59 ? 59 : lt.second, w.microseconds / 1000);
}

TDateTime Date() { return std::trunc(Now()); }

namespace {

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

size_t run_of(std::string_view p, size_t k, char c) {
  size_t n = 0;
  while (k + n < p.size() && Text::UpChar(p[k + n]) == c) ++n;
  return n;
}

void format_into(std::string& out, std::string_view p, TDateTime dt, int depth) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(dt, year, month, day);
  DecodeTime(dt, hour, minute, second, msec);
  bool last_was_hour = false;
  // Whether an am/pm marker is in the pattern decides the 12-hour clock.
  std::string up = Text::UpperCase(p);
  // The 12-hour choice is made once for the whole pattern, and each nested call makes its own, so
  // "t" and "c" print 24-hour times.
  bool twelve = up.find("AM/PM") != std::string::npos || up.find("A/P") != std::string::npos ||
                up.find("AMPM") != std::string::npos;
  size_t k = 0;
  while (k < p.size()) {
    char c = p[k];
    char u = Text::UpChar(c);
    if (c == '\'' || c == '"') {
      size_t e = p.find(c, k + 1);
      // An unterminated quote copies the rest of the pattern.
      if (e == std::string_view::npos) e = p.size();
      out.append(p.substr(k + 1, e - k - 1));
      k = e + 1;
      continue;
    }
    if (c == '/') {
      out += '-';
      ++k;
      continue;
    }
    if (c == ':') {
      out += ':';
      ++k;
      continue;
    }
    if (u == 'A') {
      if (Text::StartsText("AM/PM", p.substr(k))) {
        // The letters come from the pattern, so "am/pm" prints "am" or "pm" and "AM/PM" prints
        // "AM" or "PM".
        out += hour < 12 ? p.substr(k, 2) : p.substr(k + 3, 2);  // in the pattern's case
        k += 5;
      } else if (Text::StartsText("A/P", p.substr(k))) {
        out += hour < 12 ? p[k] : p[k + 2];
        k += 3;
      } else if (Text::StartsText("AMPM", p.substr(k))) {
        out += hour < 12 ? "AM" : "PM";
        k += 4;
      } else {
        out += c;
        ++k;
      }
      continue;
    }
    // n starts as the length of the run, and each case sets it to the characters actually
    // consumed; "hhh" takes 2, then the third h starts a new run.
    size_t n = run_of(p, k, u);
    switch (u) {
      case 'Y':
        // A single y also prints two digits; three or more print the full year, and the whole run
        // is consumed.
        out += n <= 2 ? two(year % 100) : std::to_string(year);
        break;
      case 'M':
        // m or mm means minutes while the flag from an earlier h is still set; mmm and longer are
        // always month names.
        if (last_was_hour && n <= 2) {
          out += n == 1 ? std::to_string(minute) : two(minute);
        } else if (n == 1) {
          out += std::to_string(month);
        } else if (n == 2) {
          out += two(month);
        } else if (n == 3) {
          // month is 0 when the date decoded as before year 1, and then nothing is printed.
          out += month ? kShortMonthNames[month - 1] : "";
        } else {
          out += month ? kLongMonthNames[month - 1] : "";
          n = 4;
        }
        break;
      case 'D':
        if (n == 1) {
          out += std::to_string(day);
        } else if (n == 2) {
          out += two(day);
        } else if (n == 3) {
          out += kShortDayNames[DayOfWeek(dt) - 1];
        } else if (n == 4) {
          out += kLongDayNames[DayOfWeek(dt) - 1];
        } else if (depth < 2) {
          format_into(out, n == 5 ? "d/m/yy" : "dddd, d mmmm yyyy", dt, depth + 1);
          if (n > 6) n = 6;
        }
        break;
      case 'H': {
        int h = hour;
        if (twelve) {
          h = hour % 12;
          if (h == 0) h = 12;
        }
        out += n == 1 ? std::to_string(h) : two(h);
        if (n > 2) n = 2;
        break;
      }
      case 'N':
        out += n == 1 ? std::to_string(minute) : two(minute);
        if (n > 2) n = 2;
        break;
      case 'S':
        out += n == 1 ? std::to_string(second) : two(second);
        if (n > 2) n = 2;
        break;
      case 'Z': {
        std::string z = std::to_string(msec);
        // z prints the milliseconds unpadded and consumes one character; zzz or longer pads them
        // to three digits and consumes 3.
        if (n >= 3) {
          while (z.size() < 3) z.insert(z.begin(), '0');
          n = 3;
        } else {
          n = 1;
        }
        out += z;
        break;
      }
      case 'T':
        // t is the short time and tt the long time.
        if (depth < 2) format_into(out, n == 1 ? "hh:nn" : "hh:nn:ss", dt, depth + 1);
        if (n > 2) n = 2;
        break;
      case 'C':
        if (depth < 2) {
          format_into(out, "d/m/yy", dt, depth + 1);
          // The time is added only when dt has a fractional part, so midnight prints the date
          // alone.
          if (std::fabs(dt - std::trunc(dt)) > 0) {
            out += ' ';
            format_into(out, "hh:nn:ss", dt, depth + 1);
          }
        }
        n = 1;
        break;
      default:
        // Any other character is copied as it is.
        out += c;
        n = 1;
        break;
    }
    // Spaces keep the "after hour" flag, so "h m" reads m as minutes. Colons, '/', quoted text and
    // am/pm markers skip this line and leave the flag unchanged, so "hh:mm" also gives minutes.
    // Anything else clears it.
    last_was_hour = u == 'H' || (last_was_hour && (u == ' ' || u == ':'));
    k += n;
  }
}

}  // namespace

std::string FormatDateTime(std::string_view pattern, TDateTime dt) {
  std::string out;
  format_into(out, pattern, dt, 0);
  return out;
}

}  // namespace DateTime
