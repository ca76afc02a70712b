// Field access of ZKO_dBaseDBF tables: the field catalogue, the typed reads and
// writes of the current record buffer, blank records and delete marks, and the
// table's part of the expression engine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "classlib/ByteCodec.h"
#include "classlib/Format.h"
#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/StdErr.h"
#include "classlib/Text.h"
#include "classlib/Variant.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6DBF.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6SQL.h"

using namespace Morvane6Constants;
using ByteCodec::get_le32;
using ByteCodec::get_le64;
using ByteCodec::get_le_double;
using ByteCodec::put_le32;
using ByteCodec::put_le64;
using ByteCodec::put_le_double;

// ------------------------------------------------------------ expression objects

// One field's current value as an expression field variable.
class TzklDBFFieldVars : public TzkUserDefFieldVar {
 public:
  // Keeps the table pointer and the 1-based field number, and reads the width through
  // ZKFIELDLENGTH, which gives 0 for a number outside 1..NUMFIELDS and, like every by-number
  // getter, also moves FIELDPTR to the field.
  TzklDBFFieldVars(ZKO_dBaseFld* ADATATABLE, int32_t ADATAFIELD, std::string_view ANAME)
      : TzkUserDefFieldVar(ANAME), DATAFIELD(ADATAFIELD), DATATABLE(ADATATABLE) {
    FVARLEN = DATATABLE->ZKFIELDLENGTH(DATAFIELD);
  }
  int32_t FIELDVARTYPE() const override { return Morvane6Globals::ZKSQLTYPEVARDBF; }
  // Maps the field's type letter to a Variant and a result type, reading the current record buffer
  // each time it is asked, so the value follows record moves and unsaved edits alike.
  void FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    switch (DATATABLE->ZKFIELDTYPE(DATAFIELD)) {
      // B sits here with the numbers, so a B field always reads through ZKNUMBERGETN: the double
      // for the Visual FoxPro form, the block number otherwise.
      case 'B': case 'F': case 'I': case 'N': case 'T': case 'Y':
        BUFVAR.SetDouble(static_cast<double>(DATATABLE->ZKNUMBERGETN(DATAFIELD)));
        EXPRESULT = rtFloat;
        break;
      case 'C':
        // The view covers the full stored width, so trailing blanks stay in the value: a C field
        // of width 10 holding "ABC" gives "ABC" and seven blanks.
        BUFVAR.SetString(DATATABLE->raw_view(DATAFIELD));
        EXPRESULT = rtText;
        break;
      case 'D':
        BUFVAR.SetDouble(DATATABLE->ZKDATEGETN(DATAFIELD));
        EXPRESULT = rtDate;
        break;
      // A P field is not counted by memo_field, so ZKMEMOFIELDCHECK returns null for it and the
      // text stays empty.
      case 'G': case 'M': case 'P': {
        std::string text;
        DATATABLE->memo_text_into(DATAFIELD, text);
        // Memo text is cut at its first NUL byte, so "AB\0CD" becomes "AB".
        size_t zero = text.find('\0');
        if (zero != std::string::npos) text.resize(zero);
        BUFVAR.SetString(text);
        EXPRESULT = rtText;
        break;
      }
      case 'L':
        BUFVAR.SetBoolean(DATATABLE->ZKLOGICGETN(DATAFIELD));
        EXPRESULT = rtBoolean;
        break;
      // Any other letter (C, D, L and the numeric letters are handled above) hands out the raw
      // stored bytes, untrimmed, as an rtMemo value.
      default:
        BUFVAR.SetString(DATATABLE->ZKFIELDGETN(DATAFIELD));
        EXPRESULT = rtMemo;
        break;
    }
  }

  int32_t DATAFIELD;
  ZKO_dBaseFld* DATATABLE;
};

namespace {

// Base of the table functions registered with the expression link: each holds the table it reads
// and the name the expression engine calls it by. Every subclass passes a string literal, so name_
// stays valid for the object's life.
class table_function : public TzkUserDefFunction {
 public:
  table_function(ZKO_dBaseFld* t, const char* name) : DATATABLE(t), name_(name) {}
  std::string FUNCTIONNAME() const override { return name_; }

 protected:
  // Argument 0 is fetched as text and upper-cased, which also makes it match the upper-cased key
  // ZKANALYZEFIELD caches; a name that is not a field makes TYPE and LEN throw ZKERRFIELDNAME.
  std::string field_argument(TzkExpFunction& caller) {
    Variant v;
    TzkExpResultType t = rtEmpty;
    caller.FETCHARG(0, v, t, rtText);
    return Text::IsoUpperCase(v.AsString());
  }
  ZKO_dBaseFld* DATATABLE;

 private:
  const char* name_;
};

class TzklDBFRecNo : public table_function {
 public:
  explicit TzklDBFRecNo(ZKO_dBaseFld* t) : table_function(t, "RECNO") {}
  void FUNCTIONRESULT(TzkExpFunction&, Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    // The record number is handed out as a float, the only numeric result type these functions
    // use.
    BUFVAR.SetDouble(DATATABLE->RECNUMBER);
    EXPRESULT = rtFloat;
  }
};

class TzklDBFDeleted : public table_function {
 public:
  explicit TzklDBFDeleted(ZKO_dBaseFld* t) : table_function(t, "DELETED") {}
  void FUNCTIONRESULT(TzkExpFunction&, Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    BUFVAR.SetBoolean(DATATABLE->ZKDELFLAG());
    EXPRESULT = rtBoolean;
  }
};

class TzklDBFBOF : public table_function {
 public:
  explicit TzklDBFBOF(ZKO_dBaseFld* t) : table_function(t, "BOF") {}
  void FUNCTIONRESULT(TzkExpFunction&, Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    BUFVAR.SetBoolean(DATATABLE->FILE_TOF);
    EXPRESULT = rtBoolean;
  }
};

class TzklDBFEOF : public table_function {
 public:
  explicit TzklDBFEOF(ZKO_dBaseFld* t) : table_function(t, "EOF") {}
  void FUNCTIONRESULT(TzkExpFunction&, Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    BUFVAR.SetBoolean(DATATABLE->FILE_EOF);
    EXPRESULT = rtBoolean;
  }
};

class TzklDBFType : public table_function {
 public:
  explicit TzklDBFType(ZKO_dBaseFld* t) : table_function(t, "TYPE") {}
  void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    // The result is the one-letter type string, e.g. "N"; an unknown field name throws rather than
    // giving an empty string.
    ZKR_DBFField* f = DATATABLE->ZKANALYZEFIELD(field_argument(CALLER));
    BUFVAR.SetString(std::string(1, f->DBFIELDTYPE));
    EXPRESULT = rtText;
  }
};

class TzklDBFLen : public table_function {
 public:
  explicit TzklDBFLen(ZKO_dBaseFld* t) : table_function(t, "LEN") {}
  void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    ZKR_DBFField* f = DATATABLE->ZKANALYZEFIELD(field_argument(CALLER));
    BUFVAR.SetDouble(f->DBFIELDLGTH);
    EXPRESULT = rtFloat;
  }
};

class TzklDBFFieldNo : public table_function {
 public:
  explicit TzklDBFFieldNo(ZKO_dBaseFld* t) : table_function(t, "FIELDNO") {}
  void FUNCTIONRESULT(TzkExpFunction& CALLER, Variant& BUFVAR, TzkExpResultType& EXPRESULT) override {
    // ZKFIELDNO gives 0 for a name that is no field, so FIELDNO('X') returns 0 where TYPE and LEN
    // throw.
    BUFVAR.SetDouble(DATATABLE->ZKFIELDNO(field_argument(CALLER)));
    EXPRESULT = rtFloat;
  }
};

// True when n is 0 as well; callers pass the binary widths 4 or 8.
bool all_blank(const char* p, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (p[k] != ' ') return false;
  return true;
}

// Like all_blank but for NUL bytes; the T form uses both tests because either filler counts as an
// empty date-time.
bool all_zero(const char* p, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (p[k] != '\0') return false;
  return true;
}

// Other programs fill a number field that overflowed with '*', and some write a blank
// number that way: it holds no value.
bool overflow_marks(std::string_view t) {
  // "***" is true; an empty view is false, and so is "*1" or " **" (callers trim first).
  return !t.empty() && t.find_first_not_of('*') == std::string_view::npos;
}

// The types whose value number reads and writes accept (the by-name forms too).
bool number_type(char t) { return t != '\0' && std::strchr("BFGIMNTY", t) != nullptr; }

// The number as nearly every writer stores it (blanks, an optional minus, at most 15
// digits with at most one point, blanks) read into OUT; false for any other text, which
// the general reading then takes. The digits as a whole number are exact in a double
// and so is a power of ten up to 10^15: their quotient, correctly rounded by IEEE
// division, is the value the general reading gives too.
bool plain_number(const char* p, size_t w, double& out) {
  // decimals never exceeds digits, which stops at 15, so the index stays within 0..15.
  static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  // Trace for "  -12.50" (width 8): two blanks skipped, minus taken, whole becomes 1250 with
  // decimals 2, and the result is 1250 / 100 = 12.5, negated to -12.5.
  size_t k = 0;
  while (k < w && p[k] == ' ') ++k;
  const bool negative = k < w && p[k] == '-';
  if (negative) ++k;
  uint64_t whole = 0;
  int digits = 0, decimals = 0;
  bool point = false;
  for (; k < w; ++k) {
    const char c = p[k];
    if (c >= '0' && c <= '9') {
      // A sixteenth digit gives up at once, leaving the text to TryStrToFloat in number_in.
      if (++digits > 15) return false;
      whole = whole * 10 + static_cast<uint64_t>(c - '0');
      // decimals counts only the digits after the point: "5." gives 5, ".25" gives 25 / 100.
      decimals += point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      // A blank between a minus and its digits, an exponent or a second point ends the scan here;
      // the trailing-blank check below then rejects anything but blanks.
      break;
    }
  }
  // No digits covers a blank field, a lone minus and a lone point; number_in then treats blank as
  // 0 and hands the rest on.
  if (digits == 0) return false;
  for (; k < w; ++k)
    if (p[k] != ' ') return false;
  const double v = static_cast<double>(whole) / kPow10[decimals];
  out = negative ? -v : v;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ TzkDBFFields

TzkDBFFields::TzkDBFFields(ZKO_dBaseFld* ADATATABLE, std::string_view AFIELDNAME, char AFIELDTYPE,
                           int32_t AFIELDLEN, int32_t AFIELDDEC, int32_t AFIELDNO, int32_t AOFFSET,
                           std::unique_ptr<TzklDBFFieldVars> AFIELDVAR)
    : DATATABLE(ADATATABLE),
      FFIELDNAME(AFIELDNAME),
      FFIELDLEN(AFIELDLEN),
      FFIELDDEC(AFIELDDEC),
      FFIELDTYPE(AFIELDTYPE),
      FFIELDNO(AFIELDNO),
      FFIELDOFFSET(AOFFSET),
      FFIELDVAR(std::move(AFIELDVAR)) {}

TzkDBFFields::~TzkDBFFields() = default;

// Name, type letter, width and decimals joined by semicolons, e.g. "PRICE;N;8;2".
std::string TzkDBFFields::FIELDDESCRIPTOR() const {
  return FFIELDNAME + ";" + std::string(1, FFIELDTYPE) + ";" + std::to_string(FFIELDLEN) + ";" +
         std::to_string(FFIELDDEC);
}

// SETVALUE ignores its argument and GETVALUE returns a null Variant; field values go through the
// table's typed reads and writes.
void TzkDBFFields::SETVALUE(const Variant&) {}

Variant TzkDBFFields::GETVALUE() { return Variant::MakeNull(); }

// ------------------------------------------------------------------ ZKO_dBaseFld

ZKO_dBaseFld::ZKO_dBaseFld(std::string_view FNAME, std::string_view APASSWORD, bool READWRITE, bool SHARED)
    : ZKO_dBaseDBF(FNAME, APASSWORD, READWRITE, SHARED) {
  // The sum starts at 1 for the delete mark byte. On an encrypted table a total that differs from
  // RECLEN (widths 10, 8 and 1 must give 20) means the header did not decrypt, so it is reported
  // as a bad password.
  int64_t sum = 1;
  for (const auto& f : FIELDS) sum += f.width();
  if (ZKVISENCRYPTED && sum != RECLEN) throw EMorvaneEncryption(std::string(ZKERRBADPASSWORD) + DFFILENAME);
  // The link owns the table functions and field variables, and each of them keeps a raw pointer
  // back to this table.
  DBFEXPLINK = std::make_unique<TzkExpUserLink>();
  DBFEXPLINK->REGISTERFUNCTION(std::make_unique<TzklDBFRecNo>(this));
  DBFEXPLINK->REGISTERFUNCTION(std::make_unique<TzklDBFDeleted>(this));
  DBFEXPLINK->REGISTERFUNCTION(std::make_unique<TzklDBFBOF>(this));
  DBFEXPLINK->REGISTERFUNCTION(std::make_unique<TzklDBFEOF>(this));
  DBFEXPLINK->REGISTERFUNCTION(std::make_unique<TzklDBFType>(this));
  DBFEXPLINK->REGISTERFUNCTION(std::make_unique<TzklDBFLen>(this));
  DBFEXPLINK->REGISTERFUNCTION(std::make_unique<TzklDBFFieldNo>(this));
  // Offsets start at 1 because byte 0 of every record is the delete mark: widths 10 and 8 put the
  // fields at offsets 1 and 11.
  int32_t offset = 1;
  for (int32_t i = 1; i <= NUMFIELDS; ++i) {
    ZKR_DBFField& d = FIELDS[static_cast<size_t>(i - 1)];
    d.DBFIELDNUM = static_cast<uint16_t>(i);
    d.DBFIELDOFFSET = static_cast<uint32_t>(offset);
    // Names are cut to 10 characters; the same cut name serves the field object and the registered
    // variable.
    std::string name = d.name().substr(0, 10);
    // Each field gets two variables: this one, owned by its TzkDBFFields entry under the plain
    // name, and a second one registered with the link under the plain name and the alias-qualified
    // name joined by ';'.
    auto var = std::make_unique<TzklDBFFieldVars>(this, i, name);
    FDBFFIELDLIST.push_back(std::make_unique<TzkDBFFields>(this, name, d.DBFIELDTYPE, d.DBFIELDLGTH,
                                                           d.DBFIELDDEC, i, offset, std::move(var)));
    DBFEXPLINK->REGISTERFIELDVAR(std::make_unique<TzklDBFFieldVars>(this, i, name + ";" + DALIAS + "." + name));
    offset += d.width();
  }
  OEMCHARS = true;
  WITHINDEX = INDEXFLAG != 0;
  // A freshly opened table starts with no field marked as changed.
  ZKCLEARFLDCHANGED();
  ZKDBFEVENT(dbTableChange, 0);
}

// The link is destroyed first so the functions and variables that point back at this table go
// while the rest of the table is still intact.
ZKO_dBaseFld::~ZKO_dBaseFld() { DBFEXPLINK.reset(); }

void ZKO_dBaseFld::ZKGETREC(int32_t RECNUM) {
  ZKO_dBaseDBF::ZKGETREC(RECNUM);
  // Flags are cleared after the load so they describe only the edits made to this record.
  ZKCLEARFLDCHANGED();
}

void ZKO_dBaseFld::ZKCLEARFLDCHANGED() {
  // The flag array has NUMFIELDS + 1 bytes: index 0 for the delete mark (put_mark), 1..NUMFIELDS
  // for the fields (ZKFIELDPUSH).
  if (CURRECCHG) std::memset(CURRECCHG.get(), 0, static_cast<size_t>(NUMFIELDS) + 1);
}

bool ZKO_dBaseFld::vfp_double(const ZKR_DBFField& f) const {
  // Only a B field 8 bytes wide on a table with binary_forms is the double; any other B field
  // counts as a memo field.
  return f.DBFIELDTYPE == 'B' && binary_forms() && f.width() == 8;
}

bool ZKO_dBaseFld::memo_field(const ZKR_DBFField& f) const {
  const char t = f.DBFIELDTYPE;
  return t == 'M' || t == 'G' || (t == 'B' && !vfp_double(f));
}

bool ZKO_dBaseFld::binary_field(const ZKR_DBFField& f) const {
  const int32_t w = f.width();
  switch (f.DBFIELDTYPE) {
    case 'I':
      return w == 4;
    case 'T':
    case 'Y':
      return w == 8;
    case 'B':
      return vfp_double(f);
    case 'G':
    case 'M':
      return binary_forms() && w == 4;
    default:
      return false;
  }
}

// Numbers are 1-based; an out-of-range one returns null and leaves FIELDPTR where it was, a valid
// one moves FIELDPTR to the field.
ZKR_DBFField* ZKO_dBaseFld::field_at(int32_t n) {
  if (n < 1 || n > NUMFIELDS) return nullptr;
  FIELDPTR = &FIELDS[static_cast<size_t>(n - 1)];
  return FIELDPTR;
}

TzkDBFFields* ZKO_dBaseFld::field_object(std::string_view name) const {
  int32_t i = 0;
  if (!ZKFIELDLOCATE(FIELDS, name, i)) return nullptr;
  // FDBFFIELDLIST was built in the same order as FIELDS, so the 1-based index from ZKFIELDLOCATE
  // picks the matching object.
  return FDBFFIELDLIST[static_cast<size_t>(i - 1)].get();
}

// ---------------------------------------------------------------- finding fields

bool ZKO_dBaseFld::ZKFIELDLOCATE(const std::vector<ZKR_DBFField>& FDSC, std::string_view ST, int32_t& I) const {
  std::string want = Text::IsoUpperCase(Text::TrimRight(ST.substr(0, 255)));
  for (size_t k = 0; k < FDSC.size(); ++k) {
    if (Text::IsoUpperCase(Text::TrimRight(FDSC[k].name())) == want) {
      I = static_cast<int32_t>(k) + 1;
      return true;
    }
  }
  return false;
}

int32_t ZKO_dBaseFld::ZKFIELDNO(std::string_view ST) const {
  int32_t i = 0;
  return ZKFIELDLOCATE(FIELDS, ST, i) ? i : 0;
}

ZKR_DBFField* ZKO_dBaseFld::ZKANALYZEFIELD(std::string_view FLDST) {
  std::string up = Text::IsoUpperCase(FLDST);
  // The cache key is the upper-cased but untrimmed query, so "PRICE" and "PRICE " are separate
  // keys; a miss only costs a fresh scan, and the bounds check keeps a stale index from reaching
  // past FIELDS.
  if (LASTFIELDINDEX >= 0 && LASTFIELDINDEX < NUMFIELDS && up == LASTFIELDQUERIED)
    return &FIELDS[static_cast<size_t>(LASTFIELDINDEX)];
  int32_t i = 0;
  // An unknown name throws ZKERRFIELDNAME with the file and the name, and leaves the previous
  // cache entry in place.
  if (!ZKFIELDLOCATE(FIELDS, FLDST, i)) throw EMorvaneError(ZKERRFIELDNAME, DFFILENAME + "->" + std::string(FLDST));
  LASTFIELDQUERIED = up;
  LASTFIELDINDEX = i - 1;
  return &FIELDS[static_cast<size_t>(i - 1)];
}

ZKR_DBFField* ZKO_dBaseFld::ZKCHECKFIELD(std::string_view ST, char FTYP) {
  ZKR_DBFField* f = ZKANALYZEFIELD(ST);
  char t = f->DBFIELDTYPE;
  bool ok = t == FTYP || (FTYP == 'G' && (t == 'B' || t == 'M')) ||
            (FTYP == 'N' && (t == 'B' || t == 'F' || t == 'G' || t == 'I' || t == 'M'));
  if (!ok) throw EMorvaneError(ZKERRFIELDTYPE, std::string(ST));
  FIELDPTR = f;
  return f;
}

std::string ZKO_dBaseFld::ZKFIELDNAME(int32_t I) {
  ZKR_DBFField* f = field_at(I);
  return f ? f->name() : std::string();
}

char ZKO_dBaseFld::ZKFIELDTYPE(int32_t I) {
  ZKR_DBFField* f = field_at(I);
  return f ? f->DBFIELDTYPE : '\0';
}

int32_t ZKO_dBaseFld::ZKFIELDLENGTH(int32_t I) {
  ZKR_DBFField* f = field_at(I);
  return f ? f->width() : 0;
}

int32_t ZKO_dBaseFld::ZKFIELDDECIMALS(int32_t I) {
  ZKR_DBFField* f = field_at(I);
  // C fields report 0 decimals whatever DBFIELDDEC holds.
  return f && f->DBFIELDTYPE != 'C' ? f->DBFIELDDEC : 0;
}

int32_t ZKO_dBaseFld::ZKFIELDOFFSET(int32_t I) {
  ZKR_DBFField* f = field_at(I);
  return f ? static_cast<int32_t>(f->DBFIELDOFFSET) : 0;
}

// ------------------------------------------------------------------ raw bytes

std::string ZKO_dBaseFld::ZKFIELDPULL(const ZKR_DBFField& FR, const char* FP) const {
  // A copy of exactly width bytes, blanks and binary bytes included; FP may be any record image,
  // not only CURRECORD.
  return std::string(FP + FR.DBFIELDOFFSET, static_cast<size_t>(FR.width()));
}

void ZKO_dBaseFld::ZKFIELDPUSH(const ZKR_DBFField& FR, std::string_view ST, char* FP) {
  size_t w = static_cast<size_t>(FR.width());
  char* p = FP + FR.DBFIELDOFFSET;
  // The field is blank-filled first, and text longer than the field keeps only its first width
  // characters.
  std::memset(p, ' ', w);
  std::string_view v = ST.substr(0, w);
  char t = FR.DBFIELDTYPE;
  // C, D and L text is left-aligned, every other type right-aligned: "12.50" into an N field of
  // width 8 becomes "   12.50".
  if (t == 'C' || t == 'D' || t == 'L')
    std::memcpy(p, v.data(), v.size());
  else
    std::memcpy(p + (w - v.size()), v.data(), v.size());
  // Every push marks the field changed and the record modified, even when the bytes are the same
  // as before.
  if (FR.DBFIELDNUM <= NUMFIELDS) CURRECCHG[FR.DBFIELDNUM] = 1;
  RECMODIFIED = true;
}

// The by-name form throws for an unknown name; the by-number form gives an empty string for an
// out-of-range number.
std::string ZKO_dBaseFld::ZKFIELDGET(std::string_view FNAM) { return ZKFIELDPULL(*ZKANALYZEFIELD(FNAM), CURRECORD); }

std::string ZKO_dBaseFld::ZKFIELDGETN(int32_t FNUM) { return field_in(CURRECORD, FNUM); }

std::string ZKO_dBaseFld::field_in(const char* image, int32_t FNUM) {
  ZKR_DBFField* f = field_at(FNUM);
  return f ? ZKFIELDPULL(*f, image) : std::string();
}

bool ZKO_dBaseFld::ZKFIELDPUT(std::string_view FNAM, std::string_view ST) {
  ZKFIELDPUSH(*ZKANALYZEFIELD(FNAM), ST, CURRECORD);
  return true;
}

// Returns false only for an out-of-range number; the text itself is never checked against the
// type.
bool ZKO_dBaseFld::ZKFIELDPUTN(int32_t FNUM, std::string_view ST) {
  ZKR_DBFField* f = field_at(FNUM);
  if (!f) return false;
  ZKFIELDPUSH(*f, ST, CURRECORD);
  return true;
}

// ------------------------------------------------------------------ text

std::string_view ZKO_dBaseFld::raw_view(int32_t FNUM) {
  ZKR_DBFField* f = field_at(FNUM);
  return f ? std::string_view(CURRECORD + f->DBFIELDOFFSET, static_cast<size_t>(f->width()))
           : std::string_view();
}

std::string_view ZKO_dBaseFld::text_view(int32_t FNUM) {
  return Text::TrimRightView(raw_view(FNUM));
}

void ZKO_dBaseFld::memo_text_into(int32_t FNUM, std::string& text) {
  memo_text_into(CURRECORD, FNUM, text);
}

void ZKO_dBaseFld::memo_text_into(const char* image, int32_t FNUM, std::string& text) {
  // Cleared first, so a field that is no memo field, or one with no memo object, yields empty
  // text.
  text.clear();
  ZKobjMemo* m = ZKMEMOFIELDCHECK(FNUM);
  if (!m) return;
  m->read_memo_into(memo_block(image, FNUM, *m), text);
}

std::string ZKO_dBaseFld::memo_text(const char* image, int32_t n) {
  std::string text;
  memo_text_into(image, n, text);
  return text;
}

std::string ZKO_dBaseFld::ZKSTRINGGET(std::string_view FNAM) { return string_in(CURRECORD, FNAM); }

// Goes through ZKFIELDLOCATE, so the ZKANALYZEFIELD cache is neither used nor updated here.
std::string ZKO_dBaseFld::string_in(const char* image, std::string_view FNAM) {
  int32_t i = 0;
  if (!ZKFIELDLOCATE(FIELDS, FNAM, i)) throw EMorvaneError(ZKERRFIELDNAME, DFFILENAME + "->" + std::string(FNAM));
  return string_in(image, i);
}

std::string ZKO_dBaseFld::ZKSTRINGGETN(int32_t FNUM) { return string_in(CURRECORD, FNUM); }

std::string ZKO_dBaseFld::string_in(const char* image, int32_t FNUM) {
  ZKR_DBFField* f = field_at(FNUM);
  if (!f) return std::string();
  const std::string_view raw(image + f->DBFIELDOFFSET, static_cast<size_t>(f->width()));
  switch (f->DBFIELDTYPE) {
    case 'D': {
      int32_t jul = date_in(image, FNUM);
      // A day number of 0 (blank or "00000000") gives an empty string; any other goes through DTOC
      // and is right-trimmed.
      return jul == 0 ? std::string() : Text::TrimRight(Morvane6Dates::DBFDATE->DTOC(jul));
    }
    case 'L':
      // The NUL check is needed because strchr finds the string's terminator when asked for '\0'.
      return raw[0] != '\0' && std::strchr(Morvane6Globals::LOGICALTRUE, raw[0]) ? "T" : "F";
    case 'N':
    case 'F': {
      std::string t = Text::Trim(raw);
      // A field of all '*' yields an empty string instead of the star text.
      if (overflow_marks(t)) return std::string();
      // A blank number shows as zero in the field's own decimals: width 6 with 2 decimals gives "
      // 0.00", trimmed to "0.00".
      if (t.empty()) t = Text::Trim(Format("%*.*f", f->width(), static_cast<int32_t>(f->DBFIELDDEC), 0.0));
      return t;
    }
    case 'M':
      return memo_text(image, FNUM);
    case 'B':
    case 'G': {
      // Upper case when the field holds something: a positive number for the binary forms,
      // otherwise trimmed text that compares above "0" as a string, so "12" gives upper case and
      // "0" or blanks lower case.
      bool upper =
          vfp_double(*f) || binary_field(*f) ? number_in(image, FNUM) > 0 : Text::Trim(raw) > "0";
      if (f->DBFIELDTYPE == 'B') return upper ? "--BINARY--" : "--binary--";
      return upper ? "-GENERAL--" : "-general--";
    }
    case 'I':
      if (binary_field(*f)) return Text::TrimRight(raw);
      break;
    case 'T':
    case 'Y':
      if (binary_field(*f)) {
        // An empty date-time has no text; the others are handed out as stored.
        if (f->DBFIELDTYPE == 'T' && (all_blank(raw.data(), 8) || all_zero(raw.data(), 8)))
          return std::string();
        return std::string(raw);
      }
      break;
    default:
      break;
  }
  // C fields, non-binary I, T and Y fields and any other letter give the stored text,
  // right-trimmed.
  return Text::TrimRight(raw);
}

bool ZKO_dBaseFld::ZKSTRINGPUT(std::string_view FNAM, std::string_view ST) {
  ZKR_DBFField* f = ZKANALYZEFIELD(FNAM);
  // The field's 1-based number is its offset in FIELDS plus one.
  return ZKSTRINGPUTN(static_cast<int32_t>(f - FIELDS.data()) + 1, ST);
}

bool ZKO_dBaseFld::ZKSTRINGPUTN(int32_t FNUM, std::string_view ST) {
  ZKR_DBFField* f = field_at(FNUM);
  if (!f) return false;
  std::string name = f->name();
  switch (f->DBFIELDTYPE) {
    case 'D': {
      std::string t = Text::Trim(ST);
      // CTOD gets the untrimmed text; the trimmed copy only decides whether the input was blank.
      int32_t jul = Morvane6Dates::DBFDATE->CTOD(ST);
      // Eight digits that are no calendar date would otherwise be stored as blanks.
      if (jul <= 0 && !t.empty() && t != "00000000") throw EMorvaneError(ZKERRFIELDINPUT, "Date", name);
      return ZKDATEPUTN(FNUM, jul);
    }
    case 'N':
    case 'F': {
      std::string t = Text::TrimRight(ST);
      double r = 0;
      // Blank input leaves r at 0, so the field gets zero in its decimals, e.g. "0.00", not
      // blanks.
      if (!t.empty() && !Numbers::TryStrToFloat(t, r)) throw EMorvaneError(ZKERRFIELDINPUT, "Number", name);
      return ZKNUMBERPUTN(FNUM, r);
    }
    case 'L': {
      // An empty string counts as false; otherwise only the first character is tested against the
      // true and false sets.
      char c = ST.empty() ? 'F' : ST[0];
      bool b;
      if (c != '\0' && std::strchr(Morvane6Globals::LOGICALTRUE, c))
        b = true;
      else if (c != '\0' && std::strchr(Morvane6Globals::LOGICALFALSE, c))
        b = false;
      else {
        // Text in neither set must be a number, truncated toward zero: "2.7" stores true, "0.4"
        // false, "X" throws.
        double r = 0;
        if (!Numbers::TryStrToFloat(ST, r)) throw EMorvaneError(ZKERRFIELDINPUT, "Logical", name);
        b = std::trunc(r) != 0;
      }
      return ZKLOGICPUTN(FNUM, b);
    }
    case 'M': {
      // CB goes by reference into ZKMEMOSAVEN, which may change it; the return value is true
      // whatever it reports.
      int32_t cb = static_cast<int32_t>(ST.size());
      ZKMEMOSAVEN(FNUM, ST.data(), cb);
      return true;
    }
    default:
      // C fields and types without a case of their own get the text pushed as it is, unchecked.
      ZKFIELDPUSH(*f, ST, CURRECORD);
      return true;
  }
}

// ------------------------------------------------------------------ numbers

ZKR_DBFField* ZKO_dBaseFld::number_field(std::string_view name) {
  // Accepts any letter number_type lists, so unlike ZKCHECKFIELD with 'N' it also takes N, T and Y
  // fields.
  ZKR_DBFField* f = ZKANALYZEFIELD(name);
  if (!number_type(f->DBFIELDTYPE)) throw EMorvaneError(ZKERRFIELDTYPE, std::string(name));
  FIELDPTR = f;
  return f;
}

long double ZKO_dBaseFld::ZKNUMBERGET(std::string_view ST) {
  ZKR_DBFField* f = number_field(ST);
  return ZKNUMBERGETN(static_cast<int32_t>(f - FIELDS.data()) + 1);
}

long double ZKO_dBaseFld::ZKNUMBERGETN(int32_t N) { return number_in(CURRECORD, N); }

// Binary forms are decoded from their little-endian bytes; text forms try the exact fast path
// first and then TryStrToFloat.
long double ZKO_dBaseFld::number_in(const char* image, int32_t N) {
  ZKR_DBFField* f = field_at(N);
  if (!f) return 0;
  const char* p = image + f->DBFIELDOFFSET;
  const size_t w = static_cast<size_t>(f->width());
  // The binary forms go by the type letter in every version (B only as the Visual
  // FoxPro double); an empty binary value (blanks, or zeros for T) reads as 0.
  if (binary_field(*f)) {
    switch (f->DBFIELDTYPE) {
      case 'B':
        return get_le_double(p);
      case 'T': {
        if (all_blank(p, 8)) return 0;
        // Both halves are signed 32-bit values; day 0 with 0 ms is the empty stamp.
        int64_t day = static_cast<int32_t>(get_le32(p));
        int64_t ms = static_cast<int32_t>(get_le32(p + 4));
        if (day == 0 && ms == 0) return 0;
        // Gives milliseconds from the day ZKTIMESTAMPDIFF: one day past it with 1000 ms reads as
        // 86400000 + 1000 = 86401000.
        return static_cast<long double>((day - Morvane6Globals::ZKTIMESTAMPDIFF) * 86400000LL + ms);
      }
      case 'Y':
        if (all_blank(p, 8)) return 0;
        // Currency is a signed 64-bit count of ten-thousandths: a stored 12345 reads as 1.2345.
        return static_cast<long double>(static_cast<int64_t>(get_le64(p))) / 10000.0L;
      default:  // G, I, M
        return all_blank(p, 4) ? 0 : static_cast<int32_t>(get_le32(p));
    }
  }
  double plain = 0;
  if (plain_number(p, w, plain)) return plain;
  const std::string_view t = Text::TrimRightView(std::string_view(p, w));
  const std::string_view core = Text::TrimLeftView(t);
  // Blank text and overflow stars read as 0; leading blanks stay in t for TryStrToFloat.
  if (core.empty() || overflow_marks(core)) return 0;
  double r = 0;
  // Text that still is no number throws ZKERRFIELDNUMBER naming the file stem, the field and the
  // text as stored.
  if (!Numbers::TryStrToFloat(t, r))
    throw EMorvaneError(ZKERRFIELDNUMBER, Morvane6Tools::path_stem(DFFILENAME) + "->" + f->name() +
                                              " (" + std::string(t) + ")");
  return r;
}

bool ZKO_dBaseFld::ZKNUMBERPUT(std::string_view ST, long double R) {
  ZKR_DBFField* f = number_field(ST);
  return ZKNUMBERPUTN(static_cast<int32_t>(f - FIELDS.data()) + 1, R);
}

bool ZKO_dBaseFld::ZKNUMBERPUTN(int32_t N, long double R) {
  ZKR_DBFField* f = field_at(N);
  if (!f) return false;
  const char t = f->DBFIELDTYPE;
  // The type is checked even though number_field checks it for the by-name form, because this
  // entry takes bare numbers.
  if (!number_type(t)) throw EMorvaneError(ZKERRFIELDTYPE, f->name());
  // NaN and infinities have no stored form in any type and are refused before anything is written.
  if (!std::isfinite(R)) throw EMorvaneError(ZKERRFIELDINPUT, "Number", f->name());
  char* p = CURRECORD + f->DBFIELDOFFSET;
  const size_t w = static_cast<size_t>(f->width());
  if (binary_field(*f)) {
    switch (t) {
      case 'B':
        put_le_double(p, static_cast<double>(R));
        break;
      case 'T':
        // Zero is stored as eight NUL bytes, which number_in reads back as 0.
        if (R == 0) {
          std::memset(p, 0, 8);
        } else {
          // Both parts truncate toward zero: 90000000 gives 1 day and 3600000 ms; -1000 gives 0
          // days and -1000 ms, which number_in adds back to -1000.
          long double days = std::trunc(R / 86400000.0L);
          long double ms = std::trunc(R - days * 86400000.0L);
          long double day = days + Morvane6Globals::ZKTIMESTAMPDIFF;
          if (day < INT32_MIN || day > INT32_MAX)
            throw EMorvaneError(ZKERRFIELDINPUT, "Number", f->name());
          put_le32(p, static_cast<uint32_t>(static_cast<int32_t>(day)));
          put_le32(p + 4, static_cast<uint32_t>(static_cast<int32_t>(ms)));
        }
        break;
      case 'Y': {
        // Currency keeps its own rounding: halves to the even ten-thousandth.
        long double v = R * 10000.0L;
        // The bound stays just under the int64 range (about 9.22e18) so the cast below cannot
        // overflow.
        if (std::fabs(v) >= 9.2e18L) throw EMorvaneError(ZKERRFIELDINPUT, "Number", f->name());
        long double fl = std::floor(v);
        long double diff = v - fl;
        int64_t q = static_cast<int64_t>(fl);
        // Only an exact half goes to the even neighbour: v of 12.5 stores 12, 13.5 stores 14,
        // -12.5 stores -12, and 12.6 stores 13.
        if (diff > 0.5L || (diff == 0.5L && (q % 2 != 0))) ++q;
        put_le64(p, static_cast<uint64_t>(q));
        break;
      }
      default: {  // G, I, M
        // Truncated toward zero, so 7.9 stores 7 and -7.9 stores -7; the range check keeps the
        // cast to int32 defined.
        long double v = std::trunc(R);
        if (v < INT32_MIN || v > INT32_MAX)
          throw EMorvaneError(ZKERRFIELDINPUT, "Number", f->name());
        put_le32(p, static_cast<uint32_t>(static_cast<int32_t>(v)));
        break;
      }
    }
    // The binary path writes bytes directly instead of through ZKFIELDPUSH, so it sets the change
    // flags itself.
    CURRECCHG[N] = 1;
    RECMODIFIED = true;
    return true;
  }
  // Written as STR writes the number: halves away from zero on the double's exact value.
  const int32_t dec = t == 'C' ? 0 : f->DBFIELDDEC;
  std::string text = Numbers::FixedText(static_cast<double>(R), dec);
  // Text wider than the field is refused, not cut: 123456 with 2 decimals is "123456.00", 9
  // characters, and throws for a field of width 8.
  if (text.size() > w) throw EMorvaneError(ZKERRNUMBERTOOBIG, f->name() + " - " + text);
  ZKFIELDPUSH(*f, text, CURRECORD);
  return true;
}

// ------------------------------------------------------------------ dates

int32_t ZKO_dBaseFld::ZKDATEGET(std::string_view ST) {
  ZKR_DBFField* f = ZKCHECKFIELD(ST, 'D');
  return ZKDATEGETN(static_cast<int32_t>(f - FIELDS.data()) + 1);
}

int32_t ZKO_dBaseFld::ZKDATEGETN(int32_t N) { return date_in(CURRECORD, N); }

int32_t ZKO_dBaseFld::date_in(const char* image, int32_t N) {
  ZKR_DBFField* f = field_at(N);
  if (!f) return 0;
  const std::string_view raw(image + f->DBFIELDOFFSET, static_cast<size_t>(f->width()));
  const std::string_view t = Text::TrimView(raw);
  // Blank and "00000000" read as day 0 without calling CTOD.
  if (t.empty() || t == "00000000") return 0;
  try {
    // CTOD gets the untrimmed bytes; a negative result is clamped to 0 and a conversion error
    // becomes ZKERRFIELDDATE naming the file stem, the field and the raw text.
    return std::max(0, Morvane6Dates::DBFDATE->CTOD(raw));
  } catch (const EConvertError&) {
    throw EMorvaneError(ZKERRFIELDDATE, Morvane6Tools::path_stem(DFFILENAME) + "->" + f->name() +
                                            " (" + std::string(raw) + ")");
  }
}

bool ZKO_dBaseFld::ZKDATEPUT(std::string_view ST, int32_t JDTE) {
  ZKR_DBFField* f = ZKCHECKFIELD(ST, 'D');
  return ZKDATEPUTN(static_cast<int32_t>(f - FIELDS.data()) + 1, JDTE);
}

bool ZKO_dBaseFld::ZKDATEPUTN(int32_t N, int32_t JDTE) {
  ZKR_DBFField* f = field_at(N);
  // A field that is not D returns false instead of throwing, unlike ZKLOGICPUTN.
  if (!f || f->DBFIELDTYPE != 'D') return false;
  std::string s = Morvane6Dates::DBFDATE->DTOS(JDTE);
  // A day number outside the years 1..9999 has no stored form; blanks would lose it.
  if (JDTE == Morvane6Dates::ZKDATEJULINV || JDTE < 0 || (JDTE > 0 && Text::Trim(s).empty()))
    throw EMorvaneError(ZKERRFIELDINPUT, "Date", f->name());
  // Day 0 stores eight blanks, the empty date; any other valid day stores the DTOS text.
  ZKFIELDPUSH(*f, JDTE == 0 ? std::string(8, ' ') : s, CURRECORD);
  return true;
}

// ------------------------------------------------------------------ logicals

bool ZKO_dBaseFld::ZKLOGICGET(std::string_view ST) {
  ZKR_DBFField* f = ZKCHECKFIELD(ST, 'L');
  return ZKLOGICGETN(static_cast<int32_t>(f - FIELDS.data()) + 1);
}

bool ZKO_dBaseFld::ZKLOGICGETN(int32_t N) { return logic_in(CURRECORD, N); }

bool ZKO_dBaseFld::logic_in(const char* image, int32_t N) {
  ZKR_DBFField* f = field_at(N);
  if (!f) return false;
  char c = image[f->DBFIELDOFFSET];
  // Only the first byte decides; a blank or any character outside LOGICALTRUE reads as false.
  return c != '\0' && std::strchr(Morvane6Globals::LOGICALTRUE, c) != nullptr;
}

bool ZKO_dBaseFld::ZKLOGICPUT(std::string_view ST, bool B) {
  ZKR_DBFField* f = ZKCHECKFIELD(ST, 'L');
  return ZKLOGICPUTN(static_cast<int32_t>(f - FIELDS.data()) + 1, B);
}

bool ZKO_dBaseFld::ZKLOGICPUTN(int32_t N, bool B) {
  ZKR_DBFField* f = field_at(N);
  if (!f) return false;
  // An out-of-range number returns false, but a field of the wrong type throws.
  if (f->DBFIELDTYPE != 'L') throw EMorvaneError(ZKERRFIELDINPUT, "Logical", f->name());
  ZKFIELDPUSH(*f, B ? "T" : "F", CURRECORD);
  return true;
}

// ------------------------------------------------------------------ memos

ZKobjMemo* ZKO_dBaseFld::ZKMEMOFIELDCHECK(int32_t N) {
  ZKR_DBFField* f = field_at(N);
  // A Visual FoxPro B field holds a double, not a block number.
  if (!f || !memo_field(*f)) return nullptr;
  // The memo object is created on first use; the pointer ZKMEMOOBJECT returns is adopted unless it
  // already is the owned one.
  if (!MEMOOBJECT) {
    ZKobjMemo* m = ZKMEMOOBJECT();
    if (m != MEMOOBJECT.get()) MEMOOBJECT.reset(m);
  }
  return MEMOOBJECT.get();
}

int32_t ZKO_dBaseFld::ZKMEMOFIELDNUMBER(std::string_view ST) {
  // Checked as 'G', so M, G and B fields pass; a Visual FoxPro double B passes too, but
  // ZKMEMOFIELDCHECK then returns null, so loads give false and sizes 0.
  ZKR_DBFField* f = ZKCHECKFIELD(ST, 'G');
  int32_t n = static_cast<int32_t>(f - FIELDS.data()) + 1;
  ZKMEMOFIELDCHECK(n);
  return n;
}

int32_t ZKO_dBaseFld::memo_block(const char* image, int32_t n, const ZKobjMemo& memo) {
  // A block number comes from the file: one that no memo file can hold (negative,
  // fractional or past 32 bits) is damage, not a number to cast.
  long double v = number_in(image, n);
  // Text "   12" gives block 12 and blanks give 0; -3, 1.5 or a value past INT32_MAX throw
  // ZKERRBADMEMORECORD.
  if (!(v >= 0 && v <= INT32_MAX) || v != std::trunc(v))
    throw EMorvaneError(ZKERRBADMEMORECORD, memo.FILENAME());
  return static_cast<int32_t>(v);
}

int32_t ZKO_dBaseFld::ZKMEMOSIZEN(int32_t FNUM) { return memo_size_in(CURRECORD, FNUM); }

int32_t ZKO_dBaseFld::memo_size_in(const char* image, int32_t FNUM) {
  ZKobjMemo* m = ZKMEMOFIELDCHECK(FNUM);
  if (!m) return 0;
  return m->MOMEMOSIZE(memo_block(image, FNUM, *m));
}

int32_t ZKO_dBaseFld::ZKMEMOSIZE(std::string_view FNAM) { return ZKMEMOSIZEN(ZKMEMOFIELDNUMBER(FNAM)); }

bool ZKO_dBaseFld::ZKMEMOLOADN(int32_t FNUM, void* BUF, int32_t& CB) {
  return memo_load_in(CURRECORD, FNUM, BUF, CB);
}

bool ZKO_dBaseFld::memo_load_in(const char* image, int32_t FNUM, void* BUF, int32_t& CB) {
  ZKobjMemo* m = ZKMEMOFIELDCHECK(FNUM);
  if (!m) return false;
  m->MOMEMOREAD(BUF, memo_block(image, FNUM, *m), CB);
  return true;
}

bool ZKO_dBaseFld::ZKMEMOLOAD(std::string_view FNAM, void* BUF, int32_t& CB) {
  return ZKMEMOLOADN(ZKMEMOFIELDNUMBER(FNAM), BUF, CB);
}

int32_t ZKO_dBaseFld::ZKMEMOSAVEN(int32_t FNUM, const void* BUF, int32_t& CB) {
  ZKobjMemo* m = ZKMEMOFIELDCHECK(FNUM);
  if (!m) return 0;
  // The text goes to blocks no stored record uses; the memo the stored record refers
  // to stays as it is until ZKPUTREC has written the record that replaces it.
  int32_t blk = memo_block(CURRECORD, FNUM, *m);
  int32_t result = m->MOMEMOWRITE(BUF, blk, CB);
  // stored is blk as it stands after MOMEMOWRITE, or 0 when CB comes back as 0.
  const int32_t stored = CB == 0 ? 0 : blk;
  // No memo is a blank block number in the text form, as other programs write it (some
  // readers take a 0 there for a memo at block 0).
  const ZKR_DBFField& f = FIELDS[static_cast<size_t>(FNUM - 1)];
  // A binary block field gets 0 through ZKNUMBERPUTN; every non-zero block is written through
  // ZKNUMBERPUTN too.
  if (stored == 0 && !binary_field(f))
    ZKFIELDPUSH(f, "", CURRECORD);
  else
    ZKNUMBERPUTN(FNUM, stored);
  return result;
}

// STORED_BEFORE is the record image as it was before the write; for each memo field whose bytes
// differ, the old block is given back when it was in use and is no longer referred to.
void ZKO_dBaseFld::record_replaced(const char* STORED_BEFORE) {
  if (!WITHMEMO) return;
  for (int32_t i = 1; i <= NUMFIELDS; ++i) {
    const ZKR_DBFField& f = FIELDS[static_cast<size_t>(i - 1)];
    if (!memo_field(f)) continue;
    if (std::memcmp(STORED_BEFORE + f.DBFIELDOFFSET, CURRECORD + f.DBFIELDOFFSET,
                    static_cast<size_t>(f.width())) == 0)
      continue;
    try {
      ZKobjMemo* m = ZKMEMOFIELDCHECK(i);
      // Without a memo object there is nothing to release, so the loop ends for all remaining
      // fields.
      if (!m) return;
      const int32_t now = memo_block(CURRECORD, i, *m);
      const int32_t before = memo_block(STORED_BEFORE, i, *m);
      if (before != 0 && before != now) m->release_memo(before);
    } catch (const std::exception& e) {
      // The record is stored; a run not given back only costs space, so the write
      // is not reported as failed for it.
      StdErr::WriteLn("Memo blocks not released in " + DFFILENAME + ": " + e.what());
    }
  }
}

int32_t ZKO_dBaseFld::ZKMEMOSAVE(std::string_view FNAM, const void* BUF, int32_t& CB) {
  return ZKMEMOSAVEN(ZKMEMOFIELDNUMBER(FNAM), BUF, CB);
}

// ------------------------------------------------------------------ records

void ZKO_dBaseFld::blank_buffer() {
  // Spaces first, which also clears the delete mark at byte 0.
  std::memset(CURRECORD, ' ', static_cast<size_t>(RECLEN));
  const bool vfp = binary_forms();
  for (int32_t i = 1; i <= NUMFIELDS; ++i) {
    const ZKR_DBFField& f = FIELDS[static_cast<size_t>(i - 1)];
    const char t = f.DBFIELDTYPE;
    // On a table with binary_forms the listed types are zeroed even at a width that is not the
    // binary one, so they get zero as text; text M and G fields stay blank.
    if (t == 'N' || t == 'F' || binary_field(f) ||
        (vfp && (t == 'B' || t == 'G' || t == 'I' || t == 'M' || t == 'T' || t == 'Y')))
      ZKNUMBERPUTN(i, 0);
  }
}

void ZKO_dBaseFld::ZKBLANK() {
  blank_buffer();
  // Every flag, the delete mark's at index 0 included, is set, so all fields count as changed.
  std::memset(CURRECCHG.get(), 1, static_cast<size_t>(NUMFIELDS) + 1);
  RECMODIFIED = true;
  ZKDBFEVENT(dbRecordChange, 0);
}

void ZKO_dBaseFld::put_mark(char mark) {
  // A record that already has the mark is not written again.
  if (CURRECORD[0] == mark) return;
  // A write that fails leaves the buffer's mark and change flags as they were.
  const char old_mark = CURRECORD[0];
  const uint8_t old_changed = CURRECCHG[0];
  const bool old_modified = RECMODIFIED;
  CURRECORD[0] = mark;
  CURRECCHG[0] = 1;
  RECMODIFIED = true;
  ScopeGuard::on_failure undo([&] {
    CURRECORD[0] = old_mark;
    CURRECCHG[0] = old_changed;
    RECMODIFIED = old_modified;
  });
  // Writes the current record at once, carrying any other unsaved edits in the buffer along with
  // the new mark.
  ZKPUTREC(RECNUMBER);
}

void ZKO_dBaseFld::ZKDELETEREC() { put_mark('*'); }

void ZKO_dBaseFld::ZKUNDELETE() { put_mark(' '); }

void ZKO_dBaseFld::ZKSTUFFABUFFER(char* BUFFER, std::string_view KEYFIELDS, const std::vector<Variant>& KEYVALUES) {
  // A search image is no record: the current record's change flags and events stay as
  // they are, and nothing is written to any file (a memo key field stays blank).
  std::vector<uint8_t> changed(CURRECCHG.get(), CURRECCHG.get() + NUMFIELDS + 1);
  const bool modified = RECMODIFIED;
  ScopeGuard::on_exit restore([this, &changed, modified] {
    // On every exit, thrown ones included, CURRECORD goes back to CURRECHOLD's buffer and the
    // saved flags are copied back.
    CURRECORD = CURRECHOLD.get();
    std::memcpy(CURRECCHG.get(), changed.data(), changed.size());
    RECMODIFIED = modified;
  });
  // BUFFER must hold at least RECLEN bytes, since blank_buffer fills that many.
  CURRECORD = BUFFER;
  blank_buffer();
  int32_t pos = 1;
  size_t k = 0;
  while (pos <= static_cast<int32_t>(KEYFIELDS.size())) {
    std::string name = Morvane6DBF::ZKEXTRACTFIELDNAME(KEYFIELDS, pos);
    if (name.empty()) continue;
    std::string value;
    // A value that is missing or clear gives empty text, which ZKSTRINGPUT turns into zero for a
    // number field and blanks for a date.
    if (k < KEYVALUES.size() && !KEYVALUES[k].IsClear()) value = KEYVALUES[k].AsString();
    ++k;
    // A memo key field still uses up its value, so the values stay paired with names by position;
    // an unknown name throws ZKERRFIELDNAME.
    if (memo_field(*ZKANALYZEFIELD(name))) continue;
    ZKSTRINGPUT(name, value);
  }
}
