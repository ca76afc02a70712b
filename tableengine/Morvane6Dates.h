// The engine's dates: Julian day numbers (1 January 1980 is day 2444240, 0 is the
// empty date) and their text forms. Tables store dates as "yyyymmdd"; DTOC writes the
// short date form of the system ("d/m/y", '-' between the parts, the year in four
// digits while FORCECENTURY is set). One TzkDBFDate exists for the process, DBFDATE,
// created by initialize() at start-up (before the open-file list and the function
// registries) and freed by finalize(). Not thread-safe to create or free; reading it
// from several threads is fine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TzkDBFDate {
 public:
  TzkDBFDate();

  int32_t JULIANOFFSET() const { return FJULOFFSET; }
  void SETJULIANOFFSET(int32_t value) { FJULOFFSET = value; }
  bool FORCECENTURY() const { return FFORCECENTURY; }
  void SETFORCECENTURY(bool value) { FFORCECENTURY = value; }

  // Today's day number, from the system clock (the class library's clock hook).
  int32_t DATE() const;
  // Day number of a calendar date; an impossible date raises EConvertError.
  int32_t MDY2JUL(uint16_t MONTH, uint16_t DAY, uint16_t YEAR) const;
  // Calendar date of a day number; a day number outside years 1..9999 gives zeros.
  void JUL2MDY(int32_t JUL, uint16_t& MONTH, uint16_t& DAY, uint16_t& YEAR) const;
  // 0 for NV <= 0, else 1 (Sunday) .. 7 (Saturday).
  int32_t DOW(int32_t NV) const;
  // "yyyymmdd", or eight blanks for NV <= 0 (and for a day outside years 1..9999).
  std::string DTOS(int32_t NV) const;
  // The short date form; blanks as long as the form for NV <= 0.
  std::string DTOC(int32_t NV) const;
  // Day number of a text: blank or "00000000" give 0; eight digits are yyyymmdd (0
  // when no valid date); anything else is read in the short date form and raises
  // EConvertError "'<text>' is not a valid date" when it is none.
  int32_t CTOD(std::string_view SDATE) const;
  // The class library's date serial (not the day number) of a "yyyymmdd" text.
  double DBLOAD(std::string_view SDATE) const;

  // The short date form DTOC writes, upper-cased and widened to "YYYY" as needed.
  std::string date_pattern() const;

 private:
  int32_t FJULOFFSET;
  bool FFORCECENTURY;
};

namespace Morvane6Dates {

inline constexpr int32_t ZKDATEJULINV = -1;  // an invalid day number
inline constexpr int32_t ZKDATEJULMTY = 0;   // the empty date

// The process's date object; nil before initialize() and after finalize(). Not owned
// by callers.
extern TzkDBFDate* DBFDATE;

void initialize();  // idempotent
void finalize();    // idempotent

// DBFDATE->CTOD when that is positive, else 0.
int32_t CTOD(std::string_view STRN);
int32_t CURDATE();
std::string DTOC(int32_t JUL);
std::string DTOS(int32_t JUL);

}  // namespace Morvane6Dates
