/*
 * Checks the environment utilities: a millisecond counter that restarts every 65536 seconds and
 * the waits built on it, day-serial date and time encoding, time stamps, local and Greenwich time
 * under different TZ values, Unix time, UUID texts, host names and path slashes. Tests that depend
 * on the clock derive from PinnedClock, whose hook returns whatever Set stored. ZoneGuard swaps TZ
 * for one scope, so the results depend on neither the real time nor the machine's zone.
 */
#include "netlib/wvutil_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "classlib/Exception.h"

namespace env = wvutil_environment;

namespace {

// Pins the wall clock for one test and restores the real one afterwards.
class PinnedClock : public ::testing::Test {
 protected:
  // The hook returns now_ on each call, so each Set changes what later calls read.
  void SetUp() override {
    DateTime::SetClockHook([this] { return now_; });
  }
  void TearDown() override { DateTime::SetClockHook(nullptr); }
  void Set(int64_t seconds, int32_t microseconds) { now_ = {seconds, microseconds}; }
  DateTime::WallTime now_{0, 0};
};

// Sets TZ for one test and restores the previous value afterwards.
class ZoneGuard {
 public:
  // tzset after each setenv makes the C library reread TZ before local time is next computed; the
  // destructor restores the old value or removes TZ if it was unset.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace

using WvutilEnvironmentClock = PinnedClock;

// The counter is (seconds mod 65536) * 1000 + microseconds / 1000. For example {65536*26000+3,
// 4500} gives 3*1000 + 4 = 3004, and -1 seconds is taken as 65535, giving 65535000 + 500.
// TIMECOUNTER_ reads the same.
TEST_F(WvutilEnvironmentClock, CounterIsSecondsModuloCycleTimesThousandPlusMillis) {
  struct Case {
    int64_t seconds;
    int32_t micro;
    int64_t expected;
  } cases[] = {
      {0, 0, 0},
      {1, 999999, 1999},
      {65535, 999000, 65535999},
      {65536, 0, 0},  // a multiple of 65536 restarts the counter
      {65536LL * 26000 + 3, 4500, 3004},
      {1734000000, 123456, (1734000000LL % 65536) * 1000 + 123},
      {-1, 500000, 65535500},  // a clock before 1970 stays inside the cycle
  };
  for (auto& c : cases) {
    Set(c.seconds, c.micro);
    EXPECT_EQ(env::TIMECOUNTER(), c.expected) << c.seconds;
    EXPECT_EQ(env::TIMECOUNTER_(), c.expected) << c.seconds;
  }
  // However large the previous reading, the reading at the restart is below 1000.
  Set(65536LL * 7 - 1, 999999);
  EXPECT_EQ(env::TIMECOUNTER(), 65535999);
  Set(65536LL * 7, 999999);
  EXPECT_LT(env::TIMECOUNTER(), 1000);
}

// TIMEDOUT(x) holds once the counter has reached x: at 10000 it is true for 10000 and 9999 but not
// for 10001. TIMECOUNTERDIFF is the second value minus the first, truncated to 32 bits, so
// 0x100000005 minus 0 gives 5.
TEST_F(WvutilEnvironmentClock, TimedOutAndDiffKeepTheirPlainArithmetic) {
  Set(10, 0);  // counter 10000
  EXPECT_TRUE(env::TIMEDOUT(10000));
  EXPECT_TRUE(env::TIMEDOUT(9999));
  EXPECT_FALSE(env::TIMEDOUT(10001));
  EXPECT_EQ(env::TIMECOUNTERDIFF(5000, 3000), -2000);
  EXPECT_EQ(env::TIMECOUNTERDIFF(3000, 5000), 2000);
  EXPECT_EQ(env::TIMECOUNTERDIFF(0, 0x100000005LL), 5);  // truncated to 32 bits
}

TEST_F(WvutilEnvironmentClock, WaitsEndAcrossTheCounterRestart) {
  // A 5 s wait started 1 s before the restart: its plain deadline (65,540,999) is
  // beyond every reading of the next cycle, but the elapsed time still reaches 5 s.
  Set(65535, 0);
  int64_t start = env::TIMECOUNTER();
  ASSERT_EQ(start, 65535000);
  int64_t deadline = start + 5000;
  struct Step {
    int64_t seconds;
    int32_t micro;
    int64_t elapsed;
    bool over;
  } steps[] = {
      {65535, 500000, 500, false},  {65536, 0, 1000, false},  // the counter restarts at 0
      {65539, 999000, 4999, false}, {65540, 0, 5000, true},  {65600, 0, 65000, true},
  };
  // elapsed_since is the current counter minus start, taken modulo the cycle of 65536000: at
  // second 65536 the counter is 0, and 0 - 65535000 + 65536000 = 1000. wait_over turns true once
  // that reaches the time-out.
  for (auto& s : steps) {
    Set(s.seconds, s.micro);
    EXPECT_EQ(env::elapsed_since(start), s.elapsed) << s.seconds;
    EXPECT_EQ(env::wait_over(start, 5000), s.over) << s.seconds;
    EXPECT_FALSE(env::TIMEDOUT(deadline)) << "the plain comparison never ends";
  }
  // A deadline beyond the cycle is treated by its position inside it.
  EXPECT_EQ(env::counter_elapsed(65535000, 65540000), 5000);
  EXPECT_EQ(env::counter_elapsed(65535000, 4000), 5000);
  EXPECT_EQ(env::counter_elapsed(4000, 4000), 0);
  EXPECT_EQ(env::counter_elapsed(4000, 3999), env::kCounterCycle - 1);
  EXPECT_EQ(env::counter_elapsed(-1, 0), 1);
  EXPECT_EQ(
      env::counter_elapsed(INT64_MIN, INT64_MAX),
      ((INT64_MAX % env::kCounterCycle) - (INT64_MIN % env::kCounterCycle)) % env::kCounterCycle);
  // Time-outs of zero, below zero, and of a whole cycle or more.
  Set(100, 0);
  // A time-out of zero or below is over at once; one of a whole cycle or more is never reached,
  // because the elapsed value stays below kCounterCycle.
  EXPECT_TRUE(env::wait_over(env::TIMECOUNTER(), 0));
  EXPECT_TRUE(env::wait_over(env::TIMECOUNTER(), -5));
  EXPECT_FALSE(env::wait_over(env::TIMECOUNTER(), env::kCounterCycle * 3));
}

TEST(WvutilEnvironment, TimeCounterDuration) {
  struct Case {
    int64_t a, b;
    const char* expected;
  } cases[] = {
      {0, 3723456, "00:01:02.345"},
      {0, 61000, "00:00:01.100"},
      {0, 5, "00:00:00.005"},
      {0, 90000000, "01:01:00.000"},
      {1000, 1000, "00:00:00.000"},
      {0, 86400000LL * 12 + 59999, "12:00:00.599"},
      {0, 86400000LL * 24, "24:00:00.000"},
  };
  // The span printed is the second value minus the first, so equal values print all zeros.
  for (auto& c : cases) EXPECT_EQ(env::TIMECOUNTERDURATION(c.a, c.b), c.expected) << c.b;
  // A negative span is printed by the same steps; only its being defined matters.
  EXPECT_EQ(env::TIMECOUNTERDURATION(5, 0), "00:00:00.0-5");
}

// ENCODEDATE counts whole days from the day of the first case, which is 0. Any date outside years
// 1 to 9999, or not on the calendar, such as day 30 of month 2 or day 29 of month 2 in a common
// year, yields 0.0.
TEST(WvutilEnvironment, EncodeDateAndTime) {
  struct Case {
    uint16_t y, m, d;
    double expected;
  } cases[] = {
      {1899, 12, 30, 0.0},    {1900, 1, 1, 2.0},          {2024, 2, 29, 45351.0},
      {1970, 1, 1, 25569.0},  {9999, 12, 31, 2958465.0},  {1, 1, 1, -693593.0},
      {2024, 2, 30, 0.0},     {2023, 2, 29, 0.0},         {0, 1, 1, 0.0},
      {10000, 1, 1, 0.0},     {2024, 0, 1, 0.0},          {2024, 13, 1, 0.0},
      {2024, 1, 0, 0.0},      {2024, 4, 31, 0.0},         {1900, 2, 29, 0.0},
      {2000, 2, 29, 36585.0}, {65535, 65535, 65535, 0.0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(env::ENCODEDATE(c.y, c.m, c.d), c.expected) << c.y << "-" << c.m << "-" << c.d;
  }
  // Years divisible by 4 are leap, except centuries not divisible by 400.
  EXPECT_TRUE(env::ISLEAPYEAR(2024));
  EXPECT_TRUE(env::ISLEAPYEAR(2000));
  EXPECT_FALSE(env::ISLEAPYEAR(1900));
  EXPECT_FALSE(env::ISLEAPYEAR(2023));

  // ENCODETIME divides the time's milliseconds by 86400000, so 18 hours is 64800000 / 86400000 =
  // 0.75.
  EXPECT_DOUBLE_EQ(env::ENCODETIME(18, 0, 0, 0), 0.75);
  EXPECT_DOUBLE_EQ(env::ENCODETIME(25, 0, 0, 0), 25.0 / 24.0);  // no range check
  EXPECT_DOUBLE_EQ(env::ENCODETIME(0, 0, 0, 1), 1.0 / 86400000.0);
}

// DECODETIME splits the fraction of the value's magnitude: -1.25 reads as 0.25 of a day, which is
// 6:00. 1e300 keeps no fraction in a double and reads as midnight. NaN raises EInvalidOp.
TEST(WvutilEnvironment, DecodeTimeAndTimeStamps) {
  struct Case {
    double t;
    uint16_t h, n, s, ms;
  } cases[] = {
      {2.75, 18, 0, 0, 0},
      {0.0, 0, 0, 0, 0},
      {-1.25, 6, 0, 0, 0},  // the time of day of a negative value counts from midnight
      {45351.0 + env::ENCODETIME(14, 5, 9, 42), 14, 5, 9, 42},
      {1e300, 0, 0, 0, 0},  // whole days are ignored, however many
  };
  for (auto& c : cases) {
    uint16_t h = 99, n = 99, s = 99, ms = 999;
    env::DECODETIME(c.t, h, n, s, ms);
    EXPECT_EQ(h, c.h) << c.t;
    EXPECT_EQ(n, c.n) << c.t;
    EXPECT_EQ(s, c.s) << c.t;
    EXPECT_EQ(ms, c.ms) << c.t;
  }
  uint16_t h, n, s, ms;
  EXPECT_THROW(env::DECODETIME(std::nan(""), h, n, s, ms), EInvalidOp);

  // Date is 693594 plus the whole days, truncated toward zero, and Time is the milliseconds of the
  // day. So 2.75 gives 693596 and 0.75 * 86400000 = 64800000, while -1.25 gives 693593 and
  // 21600000.
  TTimeStamp ts = env::CONVERTDATETIMETOTIMESTAMP(2.75);
  EXPECT_EQ(ts.Time, 64800000);
  EXPECT_EQ(ts.Date, 693596);
  ts = env::CONVERTDATETIMETOTIMESTAMP(-1.25);
  EXPECT_EQ(ts.Time, 21600000);
  EXPECT_EQ(ts.Date, 693593);
  // The stamp lists Time first and then Date; its milliseconds are Date * 86400000 + Time.
  EXPECT_EQ(env::CONVERTTIMESTAMPTOMSECS({1000, 2}), 2 * 86400000LL + 1000);
  // A day count too large for the stamp raises ERangeError with this message, and infinity raises
  // EMathError.
  try {
    env::CONVERTDATETIMETOTIMESTAMP(1e12);
    FAIL();
  } catch (const ERangeError& e) {
    EXPECT_STREQ(e.what(), "Range check error");
  }
  EXPECT_THROW(env::CONVERTDATETIMETOTIMESTAMP(std::numeric_limits<double>::infinity()),
               EMathError);
  env::MYVALIDATETIMESTAMP({-1, 0});  // reports through a window that shows nothing
}

// NOW converts the hooked instant with the current TZ, so the same instant reads one hour later
// under CET in winter.
TEST_F(WvutilEnvironmentClock, NowIsLocalTimeOfTheHookedClock) {
  ZoneGuard utc("UTC");
  Set(1733234709, 42999);  // 3 December 2024 14:05:09.042 UTC
  TDateTime now = env::NOW();
  EXPECT_DOUBLE_EQ(now, env::ENCODEDATE(2024, 12, 3) + env::ENCODETIME(14, 5, 9, 42));
  {
    ZoneGuard cet("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_DOUBLE_EQ(env::NOW(), env::ENCODEDATE(2024, 12, 3) + env::ENCODETIME(15, 5, 9, 42));
  }
}

// Only the return of each call is checked.
TEST(WvutilEnvironment, PausesReturn) {
  env::DOSLEEPEX(0);
  env::DOSLEEPEX(1);
  env::PROCESSWINDOWSMESSAGEQUEUE();
  env::SHOWMESSAGEWINDOW("caption", "text");
}

// short_host_name keeps the text before the first dot, cut to 32 characters, and a leading dot
// yields "". GETCOMPUTERNAME is checked against the same two bounds.
TEST(WvutilEnvironment, MachineAndProcess) {
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {{"build01.example.org", "build01"},
               {"plain", "plain"},
               {"", ""},
               {".leading", ""},
               {"abcdefghijklmnopqrstuvwxyz0123456789.x", "abcdefghijklmnopqrstuvwxyz012345"}};
  for (auto& c : cases) EXPECT_EQ(env::short_host_name(c.host), c.expected) << c.host;
  std::string name = env::GETCOMPUTERNAME();
  EXPECT_EQ(name.find('.'), std::string::npos);
  EXPECT_LE(name.size(), 32u);
  EXPECT_EQ(env::GETPROCESSID(), static_cast<uint32_t>(getpid()));
  (void)env::GETUSERNAME();  // may be empty in a container without a password entry
  // Both report false here.
  EXPECT_FALSE(env::ISRUNNINGINSTANCE("anything"));
  EXPECT_FALSE(env::REDUCEWORKINGSIZE());
}

// LOCALTIMEZONEBIAS is UTC minus local time in minutes, so zones east of Greenwich are negative:
// CET gives -60 and EST gives 300. TIMEZONEBIAS is that bias negated and written as four digits of
// minutes: IST's -330 gives "+0330", and zero gives "-0000".
TEST_F(WvutilEnvironmentClock, ZoneNameBiasAndGreenwichTexts) {
  // 3 December 2024 14:05:09 UTC (winter) and 1 July 2024 12:00:00 UTC (summer).
  const int64_t winter = 1733234709;
  const int64_t summer = 1719835200;
  const TDateTime utc_winter = env::ENCODEDATE(2024, 12, 3) + env::ENCODETIME(14, 5, 9, 0);
  struct Case {
    const char* tz;
    int64_t clock;
    const char* zone;
    int32_t bias;
    const char* bias_text;
    TDateTime local;  // the same instant in local time
  } cases[] = {
      {"UTC", winter, "UTC", 0, "-0000", utc_winter},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "CET", -60, "+0060", utc_winter + 1.0 / 24.0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "CEST", -120, "+0120",
       env::ENCODEDATE(2024, 7, 1) + env::ENCODETIME(14, 0, 0, 0)},
      {"EST5EDT,M3.2.0,M11.1.0", winter, "EST", 300, "-0300", utc_winter - 5.0 / 24.0},
      {"IST-5:30", winter, "IST", -330, "+0330", utc_winter + 5.5 / 24.0},
  };
  for (auto& c : cases) {
    ZoneGuard zone(c.tz);
    Set(c.clock, 0);
    EXPECT_EQ(env::SHORTTIMEZONE(), c.zone) << c.tz;
    EXPECT_EQ(env::LOCALTIMEZONEBIAS(), c.bias) << c.tz;
    EXPECT_EQ(env::TIMEZONEBIAS(), c.bias_text) << c.tz;
    EXPECT_NEAR(env::NOW(), c.local, 1e-9) << c.tz;
    // Greenwich time of the local value is the same instant in UTC, whatever the zone.
    TDateTime gmt = env::DATETIMETOGMT(c.local);
    EXPECT_NEAR(
        gmt,
        c.clock == winter ? utc_winter : env::ENCODEDATE(2024, 7, 1) + env::ENCODETIME(12, 0, 0, 0),
        1e-9)
        << c.tz;
    EXPECT_EQ(env::DATETIMETOGMTRFC822(c.local),
              c.clock == winter ? "Tue, 03 Dec 2024 14:05:09 GMT" : "Mon, 01 Jul 2024 12:00:00 GMT")
        << c.tz;
  }
  {
    // A summer date converted while the clock says winter uses the summer offset.
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The conversion uses the offset in force on the converted date, not the one in force at the
    // hooked clock.
    Set(winter, 0);
    EXPECT_EQ(env::DATETIMETOGMTRFC822(env::ENCODEDATE(2024, 7, 1) + env::ENCODETIME(14, 0, 0, 0)),
              "Mon, 01 Jul 2024 12:00:00 GMT");
  }
  // Values outside the calendar are returned unchanged rather than converted.
  EXPECT_EQ(env::DATETIMETOGMT(1e300), 1e300);
}

// DATETIMETOUNIX is (value - 25569) * 86400, rounded to the nearest second: 25569.5 gives 43200,
// and 1.4 s past gives 1. NaN raises EMathError, and a value too large for the result raises
// ERangeError. The FAST forms give the same numbers, with negatives wrapped into uint32.
TEST(WvutilEnvironment, UnixTimeConversions) {
  EXPECT_EQ(env::DATETIMETOUNIX(25569.5), 43200);
  EXPECT_EQ(env::DATETIMETOUNIX(25569.0), 0);
  EXPECT_EQ(env::DATETIMETOUNIX(25568.0), -86400);
  EXPECT_EQ(env::DATETIMETOUNIX(25569.0 + 1.4 / 86400.0), 1);  // nearest second
  EXPECT_EQ(env::UNIXTODATETIME(86400), 25570.0);
  EXPECT_EQ(env::UNIXTODATETIME(-86400), 25568.0);
  EXPECT_EQ(env::UNIXTIMETODATETIMEFAST(86400), 25570.0);
  EXPECT_EQ(env::DATETIMETOUNIXTIMEFAST(25569.5), 43200u);
  EXPECT_EQ(env::DATETIMETOUNIXTIMEFAST(25568.0), static_cast<uint32_t>(-86400));
  EXPECT_EQ(env::DATETIMETOUNIX(env::UNIXTODATETIME(1733234709)), 1733234709);
  EXPECT_THROW(env::DATETIMETOUNIX(std::nan("")), EMathError);
  try {
    env::DATETIMETOUNIX(1e300);
    FAIL();
  } catch (const ERangeError& e) {
    EXPECT_STREQ(e.what(), "Range check error");
  }
}

// MAKEUUID gives 36 uppercase hex characters with dashes at 8, 13, 18 and 23 and the version digit
// 4 at 14. RAWUUID gives 32 hex digits, and MAKEUUIDPACKED gives 16 bytes.
TEST(WvutilEnvironment, UuidTexts) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (int round = 0; round < 8; ++round) {
    std::string u = env::MAKEUUID();
    ASSERT_EQ(u.size(), 36u);
    for (size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(u[i], '-') << u;
      } else {
        EXPECT_TRUE(is_hex(u[i])) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;  // a random UUID
    std::string raw = env::RAWUUID();
    ASSERT_EQ(raw.size(), 32u);
    for (char c : raw) EXPECT_TRUE(is_hex(c)) << raw;
    EXPECT_EQ(env::MAKEUUIDPACKED().size(), 16u);
  }
  EXPECT_NE(env::MAKEUUID(), env::MAKEUUID());
  TGUID g{};
  // COCREATEGUID returns 1 and sets the top four bits of D3 to 4 and the top two bits of D4[0] to
  // binary 10.
  ASSERT_EQ(env::COCREATEGUID(g), 1u);
  EXPECT_EQ(g.D3 >> 12, 4);
  EXPECT_EQ(g.D4[0] & 0xC0, 0x80);
}

// GETTEMPFILENAME appends to the prefix the local date as YYYYMMDD, an underscore, the time as
// HHMMSS followed by three digits of milliseconds, and ".tmp".
TEST_F(WvutilEnvironmentClock, TempFileNameAndSlashes) {
  ZoneGuard utc("UTC");
  Set(1733234709, 42000);  // 3 December 2024 14:05:09.042
  EXPECT_EQ(env::GETTEMPFILENAME("x"), "x20241203_140509042.tmp");
  EXPECT_EQ(env::GETTEMPFILENAME(""), "20241203_140509042.tmp");

  struct Case {
    const char* in;
    const char* unix_form;
    const char* dos_form;
    const char* with_slash;
    const char* without_slash;
  } cases[] = {
      {"", "", "", "", ""},
      {"/", "/", "\\", "/", ""},
      {"/tmp", "/tmp", "\\tmp", "/tmp/", "/tmp"},
      {"/tmp/", "/tmp/", "\\tmp\\", "/tmp/", "/tmp"},
      {"a\\b/c", "a/b/c", "a\\b\\c", "a\\b/c/", "a\\b/c"},
      {"//", "//", "\\\\", "//", "/"},
  };
  // On this platform TOOSSLASHES gives the Unix form. ADDTRAILINGSLASH appends '/' unless the text
  // already ends in one and leaves "" empty; NOTRAILINGSLASH removes a single trailing '/', so
  // "//" keeps one.
  for (auto& c : cases) {
    EXPECT_EQ(env::TOUNIXSLASHES(c.in), c.unix_form) << c.in;
    EXPECT_EQ(env::TOOSSLASHES(c.in), c.unix_form) << c.in;
    EXPECT_EQ(env::TODOSSLASHES(c.in), c.dos_form) << c.in;
    EXPECT_EQ(env::ADDTRAILINGSLASH(c.in), c.with_slash) << c.in;
    EXPECT_EQ(env::NOTRAILINGSLASH(c.in), c.without_slash) << c.in;
  }
}
