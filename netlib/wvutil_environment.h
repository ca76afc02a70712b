// Time, pauses and facts about the machine for the network library and its users.
//
// The millisecond counter (TIMECOUNTER) is the clock of every time-out in the library:
// the wall-clock seconds since the Unix epoch modulo 65536, times 1000, plus the
// milliseconds of the same reading. It restarts at 0 every 65,536 s (18 h 12 min 16 s),
// so a deadline formed as "counter + time-out" shortly before the restart lies beyond
// every later reading. TIMEDOUT and TIMECOUNTERDIFF keep their plain arithmetic for the
// callers that expect it; every wait of the library measures its time with
// counter_elapsed / elapsed_since / wait_over instead, which count modulo the cycle
// and therefore end on time across the restart.
//
// The wall clock is read through DateTime::ReadWallClock, so tests pin it with
// DateTime::SetClockHook. Local time honours TZ. Every routine may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "classlib/DateTime.h"
#include "classlib/Guid.h"

namespace wvutil_environment {

// --- Counter -----------------------------------------------------------------------------

// Milliseconds in one cycle of the counter.
constexpr int64_t kCounterCycle = 65536000;

// The counter reading, 0 .. 65,535,999. Reads the wall clock once, allocates nothing.
// (TIMECOUNTER_ is the internal worker; the two give the same value.)
int64_t TIMECOUNTER_();
int64_t TIMECOUNTER();
// True when deadline <= TIMECOUNTER(). Plain comparison: see the note above.
bool TIMEDOUT(int64_t deadline);
// b - a truncated to 32 bits.
int32_t TIMECOUNTERDIFF(int64_t a, int64_t b);
// The elapsed time b - a (32 bits) as "DD:HH:MM.mmm"-style text: 3,723,456 ms gives
// "00:01:02.345"; the last field is the first three digits of the milliseconds within
// the minute.
std::string TIMECOUNTERDURATION(int64_t a, int64_t b);

// Wrap-safe elapsed time from counter reading `start` to reading `now`:
// (now - start) mod kCounterCycle, always in 0 .. kCounterCycle - 1. Both readings may
// be any integers (a deadline start + time-out may exceed the cycle).
int64_t counter_elapsed(int64_t start, int64_t now);
// counter_elapsed(start, TIMECOUNTER()).
int64_t elapsed_since(int64_t start);
// True once timeout_ms have passed since the reading `start` (a time-out <= 0 is over
// at once). Time-outs must be shorter than one cycle; longer ones are capped to
// kCounterCycle - 1 ms.
bool wait_over(int64_t start, int64_t timeout_ms);

// --- Pauses ------------------------------------------------------------------------------

// Sleeps `milliseconds` (resumed after signals); 0 yields the processor once instead.
void DOSLEEPEX(uint32_t milliseconds);
// Yields the processor once.
void PROCESSWINDOWSMESSAGEQUEUE();
// There is no message window on this system: does nothing.
void SHOWMESSAGEWINDOW(std::string_view caption, std::string_view text);

// --- Dates and times -----------------------------------------------------------------------

// Local date and time now, millisecond resolution.
TDateTime NOW();
bool ISLEAPYEAR(uint16_t year);
// 0.0 for an impossible date (year 0 or >= 10000, month 0 or >= 13, day 0 or beyond
// the month); never throws.
TDateTime ENCODEDATE(uint16_t year, uint16_t month, uint16_t day);
// No range check: 25:00 is a day and an hour.
TDateTime ENCODETIME(uint16_t hour, uint16_t minute, uint16_t second, uint16_t msec);
// The time of day of t (whole days ignored). Throws EInvalidOp for NaN or infinity.
void DECODETIME(TDateTime t, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& msec);
// Time = round(abs(frac(t)) * 86,400,000), Date = trunc(t) + 693,594.
// Throws EInvalidOp for NaN or infinity and ERangeError "Range check error" when the
// day number does not fit 32 bits.
TTimeStamp CONVERTDATETIMETOTIMESTAMP(TDateTime t);
int64_t CONVERTTIMESTAMPTOMSECS(const TTimeStamp& ts);
// Reports an impossible stamp through SHOWMESSAGEWINDOW (which shows nothing).
void MYVALIDATETIMESTAMP(const TTimeStamp& ts);

// --- Machine and process -------------------------------------------------------------------

// The host name (at most 32 characters) cut before its first ".".
std::string GETCOMPUTERNAME();
// What GETCOMPUTERNAME makes of a host name: its first 32 characters, cut before
// the first ".".
std::string short_host_name(std::string_view host_name);
// The login name of the real user; empty when the password database has no entry.
std::string GETUSERNAME();
uint32_t GETPROCESSID();
// The abbreviation of the local zone now ("UTC", "CET", ...).
std::string SHORTTIMEZONE();
// Minutes west of Greenwich of the local zone now (the real offset: -60 in CET).
int32_t LOCALTIMEZONEBIAS();
// The bias as text: "-" and four digits for a bias >= 0 (0 gives "-0000", 300 gives
// "-0300"); "+" and four digits for a bias east of Greenwich (-60 gives "+0060").
std::string TIMEZONEBIAS();
bool ISRUNNINGINSTANCE(std::string_view name);  // always False
bool REDUCEWORKINGSIZE();                       // always False

// Local date-time t as Greenwich time, using the zone's offset in effect at t.
TDateTime DATETIMETOGMT(TDateTime t);
// "Tue, 03 Dec 2024 14:05:09 GMT" for local date-time t.
std::string DATETIMETOGMTRFC822(TDateTime t);
// (t - 25569) * 86400 rounded to the nearest second (halves to even). Throws
// EInvalidOp for NaN or infinity, ERangeError beyond 64 bits.
int64_t DATETIMETOUNIX(TDateTime t);
TDateTime UNIXTODATETIME(int64_t u);
// DATETIMETOUNIX kept in its low 32 bits.
uint32_t DATETIMETOUNIXTIMEFAST(TDateTime t);
TDateTime UNIXTIMETODATETIMEFAST(uint32_t u);

// --- Identifiers and names -------------------------------------------------------------------

// A new random (version 4) UUID from the kernel's generator; 1 when made, 0 otherwise
// (g is then all zero).
uint32_t COCREATEGUID(TGUID& g);
// 36 characters, upper-case digits, dashes at 9, 14, 19 and 24.
// Throws Exception "Cannot create a UUID" when the kernel gives no random bytes.
std::string MAKEUUID();
std::string RAWUUID();         // the 32 digits without dashes
std::string MAKEUUIDPACKED();  // 16 raw bytes, the first three parts in host order
// prefix + local time "yyyymmdd_hhnnsszzz" + ".tmp". Only a name: nothing is created.
std::string GETTEMPFILENAME(std::string_view prefix);
std::string TOUNIXSLASHES(std::string_view s);  // "\" becomes "/"
std::string TOOSSLASHES(std::string_view s);    // the same
std::string TODOSSLASHES(std::string_view s);   // "/" becomes "\"
// s + "/" unless s is empty or already ends with "/".
std::string ADDTRAILINGSLASH(std::string_view s);
// s without one final "/".
std::string NOTRAILINGSLASH(std::string_view s);

}  // namespace wvutil_environment
