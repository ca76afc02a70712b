// The table engine's built-in function library: the field variables TRUE, FALSE and
// PI and the 54 functions that index keys, FOR conditions, filters and sort keys may
// call (UPPER, DTOS, STR, SUBSTR, IIF, ...). Each function is one class on the
// extension point TzkUserDefFunction; one object of each is created by initialize()
// and owned by Morvane6SQL::ZKFUNCTIONREGISTRY for the life of the process, shared by
// every compiled expression.
//
// initialize() runs at start-up after the date object (Morvane6Dates::initialize)
// and before any table opens; finalize() frees the two registries. Both are
// idempotent and not thread-safe; the function objects themselves keep no state
// between calls, so they are as thread-safe as the expression engine (one thread at
// a time).
//
// Argument rules: a function fetches its arguments through CALLER.FETCHARG with the
// type it needs; a missing or mistyped required argument raises "%s needed for
// Argument %d of %s". Results that would be longer than 65535 characters raise
// "Argument for %s must be %s" rather than allocate what a filter text asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tableengine/Morvane6SQL.h"

namespace Morvane6Functions {

// The empty date: CTOD of an empty text gives it; DESCEND and EMPTY recognise it.
inline constexpr double EMPTYDATE = 1e100;
// DESCEND of a date d gives DATEDESCENDMAX - d.
inline constexpr int32_t DATEDESCENDMAX = 5231808;
// STR's width when no width is given and no table link is there.
inline constexpr int32_t DEFSTRLEN = 10;
// The longest text a function builds.
inline constexpr int32_t kMaxResultLength = 65535;

// The fixed-point text of X with D decimals (D >= 0) that STR writes: rounded half
// away from zero on the exact decimal expansion of the double (so 2.5 gives 3 and
// 0.125 gives 0.13 while 2.675, stored just below, gives 2.67); a result that rounds
// to zero has no sign. Index keys that hold numbers as text and number fields use it
// too (Numbers::FixedText).
std::string fixed_text(double x, int d);

// The functions in their order of registration, with a maker for each.
struct function_entry {
  const char* name;
  std::unique_ptr<TzkUserDefFunction> (*make)();
};
inline constexpr int kFunctionCount = 54;
extern const function_entry FUNCTIONTABLE[kFunctionCount];

// Creates ZKVARIABLEREGISTRY and ZKFUNCTIONREGISTRY, registers TRUE, FALSE and PI and
// then every function of FUNCTIONTABLE in its order, and seeds the C library's random
// generator from the clock. Needs Morvane6Dates::initialize() first.
void initialize();
// Frees ZKFUNCTIONREGISTRY (and every function object), then ZKVARIABLEREGISTRY.
void finalize();

}  // namespace Morvane6Functions

// Declares one function class: FUNCTIONNAME and FUNCTIONRESULT overridden.
#define MORVANE6_UDF(Class, Base)                                \
  class Class : public Base {                                    \
   public:                                                       \
    std::string FUNCTIONNAME() const override;                   \
    void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR, \
                        TzkExpResultType& EXPRESULT) override;   \
  }

MORVANE6_UDF(TzkUDFAbsolute, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFAllTrim, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFArcCos, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFArcSin, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFArcTan, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFArcTan2, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFAsc, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFAt, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFAtC, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFBetween, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFCeiling, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFChr, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFCosine, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFCTOD, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFDate, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFDescend, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFDOW, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFDTOC, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFDegToRad, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFDTOS, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFEmpty, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFFloor, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFIIF, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFInlist, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFInt, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFLeft, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFLen, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFLog, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFLog10, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFLower, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFLTrim, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFMax, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFMin, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFMod, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFPi, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFProper, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFRight, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFRadToDeg, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFRound, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFSin, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFSoundex, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFSpace, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFStr, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFStrTran, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFSubStr, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFTan, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFTrim, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFUpper, TzkUserDefFunction);
MORVANE6_UDF(TzkUDFVal, TzkUserDefFunction);
#undef MORVANE6_UDF

// RTRIM computes what TRIM does under its own name.
class TzkUDFRTrim : public TzkUDFTrim {
 public:
  std::string FUNCTIONNAME() const override;
};

// STRZERO: STR with its leading blanks turned into zeros.
class TzkUDFStrZero : public TzkUDFStr {
 public:
  std::string FUNCTIONNAME() const override;
  void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                      TzkExpResultType& EXPRESULT) override;
};

// The argument handling of PADC, PADL and PADR; never registered. The working values
// (fill text, width, result, source) live in each call, not in the shared object, so
// a PAD call nested in another's arguments does not disturb the outer one.
class TzkUDFPadMain : public TzkUserDefFunction {
 public:
  std::string FUNCTIONNAME() const override;  // empty
  void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR,
                      TzkExpResultType& EXPRESULT) override;

 protected:
  // How many fill characters come before the source in a result of PADSIZE
  // characters holding SRCLEN characters of source.
  virtual int32_t lead(int32_t PADSIZE, int32_t SRCLEN) const = 0;
};

class TzkUDFPadC : public TzkUDFPadMain {
 public:
  std::string FUNCTIONNAME() const override;

 protected:
  int32_t lead(int32_t PADSIZE, int32_t SRCLEN) const override;
};

class TzkUDFPadL : public TzkUDFPadMain {
 public:
  std::string FUNCTIONNAME() const override;

 protected:
  int32_t lead(int32_t PADSIZE, int32_t SRCLEN) const override;
};

class TzkUDFPadR : public TzkUDFPadMain {
 public:
  std::string FUNCTIONNAME() const override;

 protected:
  int32_t lead(int32_t PADSIZE, int32_t SRCLEN) const override;
};

// The three built-in field variables, registered under TRUE, FALSE and PI.
class TzkSDVTrue : public TzkUserDefFieldVar {
 public:
  TzkSDVTrue() : TzkUserDefFieldVar("TRUE") {}
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
};

class TzkSDVFalse : public TzkUserDefFieldVar {
 public:
  TzkSDVFalse() : TzkUserDefFieldVar("FALSE") {}
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
};

class TzkSDVPi : public TzkUserDefFieldVar {
 public:
  TzkSDVPi() : TzkUserDefFieldVar("PI") {}
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override;
};
