/*
 * Provides the library's millisecond counter and pauses, date-time conversions, host, user and
 * zone queries, UUIDs and slash helpers. Wall-clock readings go through DateTime::ReadWallClock
 * and zone offsets through DateTime::ToLocal, so pinning that clock fixes every result. TDateTime
 * values count days from 30 December 1899, with the time of day as the fraction; 25569 is 1
 * January 1970, the bridge to Unix seconds. Waits compare counter readings through
 * counter_elapsed, which folds every reading into one cycle before subtracting.
 */
#include "netlib/wvutil_environment.h"

#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/Exception.h"
#include "classlib/Numbers.h"
#include "netlib/wvutil_numeric.h"
#include "netlib/wvutil_string.h"

namespace wvutil_environment {

namespace {

constexpr int32_t kMSecsPerDay = 86400000;

// UTC offset in seconds (east positive) of the local zone at Unix time `u`.
long gmtoff_at(int64_t u) { return DateTime::ToLocal(u).gmtoff; }

// Copies s and replaces every `from`, so the slash converters below leave the caller's text
// untouched.
std::string replace_char(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

}  // namespace

// --- Counter -----------------------------------------------------------------------------

int64_t TIMECOUNTER_() {
  DateTime::WallTime w = DateTime::ReadWallClock();
  // Only the seconds wrap, so 65,537 s past the epoch with 250,000 µs reads 1 * 1000 + 250 =
  // 1,250.
  int64_t secs = w.seconds % 65536;
  if (secs < 0) secs += 65536;  // a clock before 1970 still reads inside the cycle
  return secs * 1000 + w.microseconds / 1000;
}

int64_t TIMECOUNTER() { return TIMECOUNTER_(); }

bool TIMEDOUT(int64_t deadline) { return deadline <= TIMECOUNTER(); }

int32_t TIMECOUNTERDIFF(int64_t a, int64_t b) {
  // Unsigned subtraction wraps instead of overflowing, and the cast keeps the low 32 bits. Across
  // the restart, a = 65,535,000 and b = 1,000 give -65,534,000 here, while counter_elapsed gives
  // 2,000.
  return static_cast<int32_t>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a));
}

std::string TIMECOUNTERDURATION(int64_t a, int64_t b) {
  using wvutil_string::RIGHTJUSTIFYCH;
  // 1. Days, at least two digits.
  int32_t e = TIMECOUNTERDIFF(a, b);
  std::string text = std::to_string(e / kMSecsPerDay) + ":";
  if (text.size() == 2) text.insert(0, "0");
  // 2. Hours.
  int32_t r = e % kMSecsPerDay;
  text += RIGHTJUSTIFYCH(std::to_string(r / 3600000) + ":", '0', 3);
  // 3. Minutes.
  r %= 3600000;
  text += RIGHTJUSTIFYCH(std::to_string(r / 60000) + ".", '0', 3);
  // 4. The milliseconds within the minute, cut to their first three digits.
  r %= 60000;
  // Trace of 3,723,456 ms: 0 days, then 1 hour, then the 123,456 ms left give 2 minutes, and the
  // 3,456 ms within the minute become "345".
  text += RIGHTJUSTIFYCH(std::to_string(r), '0', 3);
  return text;
}

int64_t counter_elapsed(int64_t start, int64_t now) {
  // Reducing both readings first brings a deadline such as start + time-out back into the cycle.
  // Since % keeps the dividend's sign, a difference across the restart comes out negative, and the
  // next two lines fold it into 0 .. kCounterCycle - 1.
  int64_t d = (now % kCounterCycle) - (start % kCounterCycle);
  d %= kCounterCycle;
  if (d < 0) d += kCounterCycle;
  return d;
}

int64_t elapsed_since(int64_t start) { return counter_elapsed(start, TIMECOUNTER()); }

bool wait_over(int64_t start, int64_t timeout_ms) {
  if (timeout_ms <= 0) return true;
  // counter_elapsed never reaches kCounterCycle, so an uncapped longer time-out would never be
  // over.
  if (timeout_ms >= kCounterCycle) timeout_ms = kCounterCycle - 1;
  return elapsed_since(start) >= timeout_ms;
}

// --- Pauses ------------------------------------------------------------------------------

void DOSLEEPEX(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time still left into `left`, so after a signal the loop sleeps only the
  // rest; any other error ends the pause.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void PROCESSWINDOWSMESSAGEQUEUE() { sched_yield(); }

void SHOWMESSAGEWINDOW(std::string_view, std::string_view) {}

// --- Dates and times -----------------------------------------------------------------------

TDateTime NOW() {
  DateTime::WallTime w = DateTime::ReadWallClock();
  DateTime::LocalTime lt = DateTime::ToLocal(w.seconds);
  return ENCODEDATE(static_cast<uint16_t>(lt.year), static_cast<uint16_t>(lt.month),
                    static_cast<uint16_t>(lt.day)) +
         ENCODETIME(static_cast<uint16_t>(lt.hour), static_cast<uint16_t>(lt.minute),
                    static_cast<uint16_t>(lt.second), static_cast<uint16_t>(w.microseconds / 1000));
}

bool ISLEAPYEAR(uint16_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

TDateTime ENCODEDATE(uint16_t year, uint16_t month, uint16_t day) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1. Impossible dates give 0.0.
  if (year == 0 || year >= 10000 || month == 0 || month >= 13 || day == 0) return 0.0;
  int month_days = kDays[month - 1] + (month == 2 && ISLEAPYEAR(year) ? 1 : 0);
  if (day > month_days) return 0.0;
  // 2. Day of the year.
  int day_of_year = day;
  // The leap test's bool adds 1 for a leap February: 1 March 2024 is day 31 + 29 + 1 = 61.
  for (int m = 1; m < month; ++m) day_of_year += kDays[m - 1] + (m == 2 && ISLEAPYEAR(year));
  // 3. Days since 30 December 1899.
  int64_t i = year - 1;
  // Takes year * 365 plus the leap days of the years before it plus the day of the year, less
  // 693,959 so that 30 December 1899 is 0. For example, 1 January 1900 gives 693,960 + 1 - 693,959
  // = 2.
  return static_cast<double>(int64_t{year} * 365 + i / 4 - i / 100 + i / 400 + day_of_year -
                             693959);
}

TDateTime ENCODETIME(uint16_t hour, uint16_t minute, uint16_t second, uint16_t msec) {
  return (int64_t{hour} * 3600000 + int64_t{minute} * 60000 + int64_t{second} * 1000 + msec) /
         86400000.0;
}

void DECODETIME(TDateTime t, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& msec) {
  // 1. Only the milliseconds of the day count, so the day part may be any size.
  Numbers::Check(t);
  // The absolute fraction makes a negative date read forwards from midnight too: -1.25 gives 0.25,
  // i.e. 06:00.
  double f = std::fabs(t - std::trunc(t));
  int32_t ms = static_cast<int32_t>(Numbers::RoundHalfEven(f * 86400000.0));
  // 2.
  uint16_t minutes = 0, ms_of_minute = 0;
  // Splits into minutes of the day and milliseconds of the minute, then splits each again: 0.75
  // gives 64,800,000 ms, which is 1,080 minutes, hence 18:00:00.000.
  wvutil_numeric::DIVMOD(ms, 60000, minutes, ms_of_minute);
  wvutil_numeric::DIVMOD(minutes, 60, hour, minute);
  wvutil_numeric::DIVMOD(ms_of_minute, 1000, second, msec);
}

TTimeStamp CONVERTDATETIMETOTIMESTAMP(TDateTime t) {
  Numbers::Check(t);
  double whole = std::trunc(t);
  // t = 2.5 gives Date 693,596 and Time 43,200,000; a negative t keeps a positive Time, taken from
  // its absolute fraction.
  double date = whole + 693594.0;
  // Tested on the double before the cast, since converting an out-of-range double to int32 is
  // undefined.
  if (date < INT32_MIN || date > INT32_MAX) throw ERangeError("Range check error");
  double f = std::fabs(t - whole);
  TTimeStamp ts;
  ts.Time = static_cast<int32_t>(Numbers::RoundHalfEven(f * 86400000.0));
  ts.Date = static_cast<int32_t>(date);
  return ts;
}

int64_t CONVERTTIMESTAMPTOMSECS(const TTimeStamp& ts) {
  return int64_t{ts.Date} * 86400000 + ts.Time;
}

void MYVALIDATETIMESTAMP(const TTimeStamp& ts) {
  if (ts.Time < 0 || ts.Date <= 0) {
    SHOWMESSAGEWINDOW("Improper Value", "Error reading timestamp from operating system!");
  }
}

// --- Machine and process -------------------------------------------------------------------

std::string GETCOMPUTERNAME() {
  char buf[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it; a failure gives an empty name.
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return short_host_name(buf);
}

std::string short_host_name(std::string_view host_name) {
  std::string name(host_name.substr(0, 32));
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string GETUSERNAME() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // sysconf may report no limit, hence the 16 KiB start. ERANGE means the buffer was too small, so
  // it doubles up to 1 MiB, and a null `found` then yields an empty name.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  return found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name)
                                                       : std::string();
}

uint32_t GETPROCESSID() { return static_cast<uint32_t>(getpid()); }

std::string SHORTTIMEZONE() {
  time_t now = static_cast<time_t>(DateTime::ReadWallClock().seconds);
  tm tmv{};
  if (localtime_r(&now, &tmv) == nullptr || tmv.tm_zone == nullptr) return std::string();
  return tmv.tm_zone;
}

int32_t LOCALTIMEZONEBIAS() {
  // The offset counts seconds east; negated and divided by 60 it becomes minutes west, so UTC-5
  // (-18,000 s) gives 300.
  return static_cast<int32_t>(-gmtoff_at(DateTime::ReadWallClock().seconds) / 60);
}

std::string TIMEZONEBIAS() {
  // The bias is minutes west, so a zone west of Greenwich (bias >= 0) is written with
  // "-" and one to the east with "+", each followed by four digits.
  int32_t bias = LOCALTIMEZONEBIAS();
  // The absolute value is taken in 64 bits so negation stays in range for any int32; -60 gives
  // "60", which is padded below to "0060".
  std::string t = std::to_string(bias < 0 ? -static_cast<int64_t>(bias) : bias);
  while (t.size() < 4) t.insert(0, "0");
  return (bias < 0 ? "+" : "-") + t;
}

bool ISRUNNINGINSTANCE(std::string_view) { return false; }
bool REDUCEWORKINGSIZE() { return false; }

TDateTime DATETIMETOGMT(TDateTime t) {
  // The offset in effect at t itself (not now), so a summer date converted in winter is
  // still right. t is local time: guess the instant with the offset at t read as UTC,
  // then take the offset at that instant (the usual two-step answer around a change).
  if (!std::isfinite(t) || t < -693593.0 || t > 2958466.0) return t;  // outside 1..9999
  // Reads the local wall time as if it were UTC seconds since 1970, which is the first guess at
  // the instant.
  int64_t as_utc = static_cast<int64_t>(std::floor((t - 25569.0) * 86400.0));
  long off = gmtoff_at(as_utc);
  // For 12:00 local in a zone one hour east, the offset at 12:00 UTC is 3,600 s and the offset at
  // 11:00 UTC is the same, so t moves back to 11:00.
  off = gmtoff_at(as_utc - off);
  return t - static_cast<double>(off) / 86400.0;
}

std::string DATETIMETOGMTRFC822(TDateTime t) {
  return DateTime::FormatDateTime("ddd, dd mmm yyyy hh:nn:ss", DATETIMETOGMT(t)) + " GMT";
}

int64_t DATETIMETOUNIX(TDateTime t) {
  // Checked subtraction and multiplication make overflow throw rather than wrap: 25,570.5 is 1.5
  // days after 1970, which gives 129,600 s.
  return Numbers::RoundHalfEven(Numbers::Mul(Numbers::Sub(t, 25569.0), 86400.0));
}

TDateTime UNIXTODATETIME(int64_t u) { return static_cast<double>(u) / 86400.0 + 25569.0; }

uint32_t DATETIMETOUNIXTIMEFAST(TDateTime t) {
  return static_cast<uint32_t>(static_cast<uint64_t>(DATETIMETOUNIX(t)));
}

TDateTime UNIXTIMETODATETIMEFAST(uint32_t u) { return static_cast<double>(u) / 86400.0 + 25569.0; }

// --- Identifiers and names -------------------------------------------------------------------

uint32_t COCREATEGUID(TGUID& g) {
  uint8_t raw[16];
  size_t got = 0;
  // getrandom may hand out fewer bytes than asked, so it is called until all 16 are in.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      // An interrupted call is retried; any other error leaves g all zero and reports 0.
      if (errno == EINTR) continue;
      std::memset(&g, 0, sizeof g);
      return 0;
    }
    got += static_cast<size_t>(n);
  }
  std::memcpy(&g, raw, sizeof g);
  g.D3 = static_cast<uint16_t>((g.D3 & 0x0FFF) | 0x4000);   // version 4: random
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return 1;
}

namespace {

TGUID new_guid() {
  TGUID g{};
  if (COCREATEGUID(g) != 1) throw Exception("Cannot create a UUID");
  return g;
}

std::string hex(uint32_t v, int32_t width) {
  return wvutil_numeric::INTEGERTOHEXPAD(static_cast<int32_t>(v), width);
}

std::string uuid_text(const TGUID& g, const char* dash) {
  // Groups of 8, 4, 4, 4 and 12 digits: D4[0] and D4[1] form the fourth group and D4[2..7] the
  // last. With an empty dash the same 32 digits run together.
  std::string s = hex(g.D1, 8) + dash + hex(g.D2, 4) + dash + hex(g.D3, 4) + dash;
  s += hex(g.D4[0], 2) + hex(g.D4[1], 2) + dash;
  for (int i = 2; i < 8; ++i) s += hex(g.D4[i], 2);
  return s;
}

}  // namespace

std::string MAKEUUID() { return uuid_text(new_guid(), "-"); }
std::string RAWUUID() { return uuid_text(new_guid(), ""); }

std::string MAKEUUIDPACKED() {
  TGUID g = new_guid();
  std::string out(16, '\0');
  // Each field goes to its own offset in native byte order, so the bytes follow D1, D2, D3, D4
  // regardless of any padding in TGUID.
  std::memcpy(out.data(), &g.D1, 4);
  std::memcpy(out.data() + 4, &g.D2, 2);
  std::memcpy(out.data() + 6, &g.D3, 2);
  std::memcpy(out.data() + 8, g.D4, 8);
  return out;
}

std::string GETTEMPFILENAME(std::string_view prefix) {
  return std::string(prefix) + DateTime::FormatDateTime("yyyymmdd_hhnnsszzz", NOW()) + ".tmp";
}

std::string TOUNIXSLASHES(std::string_view s) { return replace_char(s, '\\', '/'); }
std::string TOOSSLASHES(std::string_view s) { return replace_char(s, '\\', '/'); }
std::string TODOSSLASHES(std::string_view s) { return replace_char(s, '/', '\\'); }

std::string ADDTRAILINGSLASH(std::string_view s) {
  if (s.empty() || s.back() == '/') return std::string(s);
  return std::string(s) + "/";
}

std::string NOTRAILINGSLASH(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace wvutil_environment
