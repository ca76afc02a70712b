// Dates and times of the platform: TDateTime counts days since 30 December 1899, the
// fraction being the time of day; TTimeStamp holds milliseconds of the day and a day
// number on which 30 December 1899 is day 693594 (1 January of year 1 is day 1).
//
// The wall clock is read through one replaceable hook, so tests can pin "now" and walk
// it across a counter wrap. Local time comes from localtime_r (TZ is honoured).
// FormatDateTime never reads the locale: English short and long day and month names,
// '/' prints '-', ':' prints ':'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

using TDateTime = double;

struct TTimeStamp {
  int32_t Time;  // milliseconds since midnight
  int32_t Date;  // one plus the days since 1 January of year 1
};

namespace DateTime {

constexpr int32_t kDateDelta = 693594;  // TTimeStamp.Date of 30 December 1899
constexpr double kMSecsPerDay = 86400000.0;

// Seconds since the Unix epoch and the microseconds of that second.
struct WallTime {
  int64_t seconds;
  int32_t microseconds;
};
using ClockHook = std::function<WallTime()>;
// Replaces the wall clock; an empty hook restores gettimeofday. Not thread-safe:
// set it before threads start (tests do).
void SetClockHook(ClockHook hook);
WallTime ReadWallClock();

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
TDateTime EncodeDate(int year, int month, int day);  // EConvertError on a bad date
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
TDateTime EncodeTime(int hour, int min, int sec, int msec);  // EConvertError
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
int DayOfWeek(TDateTime dt);  // 1 = Sunday .. 7 = Saturday

TTimeStamp DateTimeToTimeStamp(TDateTime dt);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
double TimeStampToMSecs(const TTimeStamp& ts);
TTimeStamp MSecsToTimeStamp(double msecs);

// Local date and time from the clock hook, millisecond resolution.
TDateTime Now();
TDateTime Date();  // today at midnight
// Local broken-down time of a Unix time (localtime_r), and its offset from UTC in s.
struct LocalTime {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
  long gmtoff;
};
LocalTime ToLocal(int64_t unix_seconds);
// TDateTime of a Unix time in UTC (no zone applied).
TDateTime UnixToDateTime(int64_t unix_seconds);

extern const char* const kShortDayNames[7];    // "Sun".."Sat"
extern const char* const kLongDayNames[7];     // "Sunday".."Saturday"
extern const char* const kShortMonthNames[12];  // "Jan".."Dec"
extern const char* const kLongMonthNames[12];   // "January".."December"

// Directives: c d dd ddd dddd ddddd dddddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz
// t tt am/pm a/p ampm / : 'quoted' "quoted"; m or mm right after h or hh means minutes.
// Short date "d/m/yy", long date "dddd, d mmmm yyyy", short time "hh:nn",
// long time "hh:nn:ss".
std::string FormatDateTime(std::string_view pattern, TDateTime dt);

}  // namespace DateTime
