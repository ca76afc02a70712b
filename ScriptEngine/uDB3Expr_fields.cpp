// What the evaluator reads of the dataset: field values by name, the position flags
// and counts of the dataset functions, and TYPE(). Each gives its fixed answer when the
// evaluator has no dataset (always so in the host program).
#include "ScriptEngine/uDB3Expr.h"
#include "classlib/DB.h"
#include "tableengine/handler/Morvane6Dataset.h"
#include "classlib/Numbers.h"

using namespace uDB3Expr;

namespace {

bool is_numeric_type(TFieldType t) {
  switch (t) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftLargeint:
      return true;
    default:
      return false;
  }
}

}  // namespace

TDB3Value TDB3Expr::GETFIELDVALUE(const std::string& NAME) {
  if (FDATASET == nullptr) return DB3MAKENIL();
  TField* field = FDATASET->FindField(NAME);
  if (field == nullptr || field->IsNull()) return DB3MAKENIL();
  const TFieldType type = field->DataType();
  if (is_numeric_type(type)) return DB3MAKENUM(field->AsFloat());
  if (type == ftBoolean) return DB3MAKEBOOL(field->AsBoolean());
  if (type == ftDate || type == ftDateTime) return DB3MAKEDATE(field->AsDateTime());
  // Text, memo and fixed-character fields, and every other type (time, auto-increment,
  // binary) as their text.
  return DB3MAKESTR(field->AsString());
}

// The dataset functions check no argument count and ignore what they are given.

TDB3Value TDB3Expr::FNBOF(const TDB3ValueList&) {
  return DB3MAKEBOOL(FDATASET == nullptr || FDATASET->Bof());
}

TDB3Value TDB3Expr::FNEOF(const TDB3ValueList&) {
  return DB3MAKEBOOL(FDATASET == nullptr || FDATASET->Eof());
}

TDB3Value TDB3Expr::FNDELETED(const TDB3ValueList&) {
  if (FDATASET == nullptr) return DB3MAKEBOOL(false);
  if (TField* mark = FDATASET->FindField("_DELETED")) return DB3MAKEBOOL(mark->AsBoolean());
  // A table-engine dataset keeps the mark in the table itself.
  auto* table = dynamic_cast<TMorvaneDataSet*>(FDATASET);
  return DB3MAKEBOOL(table != nullptr && table->Active() && table->ISDELETED());
}

TDB3Value TDB3Expr::FNFCOUNT(const TDB3ValueList&) {
  return DB3MAKENUM(FDATASET == nullptr ? 0 : FDATASET->FieldCount());
}

TDB3Value TDB3Expr::FNFIELD(const TDB3ValueList& A) {
  CHECKARGS("FIELD", A, 1, 1);
  if (FDATASET == nullptr) return DB3MAKESTR("");
  const double n = DB3VALUETONUM(A[0]);
  const double count = FDATASET->FieldCount();
  if (!(n >= 0.5 && n <= count + 0.5)) return DB3MAKESTR("");
  const int64_t index = Numbers::RoundHalfEven(n);
  if (index < 1 || index > FDATASET->FieldCount()) return DB3MAKESTR("");
  return DB3MAKESTR(FDATASET->Fields(static_cast<int>(index - 1))->FieldName());
}

TDB3Value TDB3Expr::FNRECCOUNT(const TDB3ValueList&) {
  return DB3MAKENUM(FDATASET == nullptr ? 0 : FDATASET->RecordCount());
}

TDB3Value TDB3Expr::FNRECNO(const TDB3ValueList&) {
  return DB3MAKENUM(FDATASET == nullptr ? 0 : FDATASET->RecNo());
}

// TYPE('name'): the field of that name by its data type, else the memory variable by
// its kind, else "U". The text is a name, never evaluated; host variables are not asked.
TDB3Value TDB3Expr::FNTYPE(const TDB3ValueList& A) {
  CHECKARGS("TYPE", A, 1, 1);
  if (A[0].KIND != dvChar) return DB3MAKESTR("U");
  const std::string& name = A[0].STR;
  if (FDATASET != nullptr) {
    if (TField* field = FDATASET->FindField(name)) {
      const TFieldType t = field->DataType();
      if (t == ftString || t == ftFixedChar) return DB3MAKESTR("C");
      if (is_numeric_type(t)) return DB3MAKESTR("N");
      if (t == ftBoolean) return DB3MAKESTR("L");
      if (t == ftDate || t == ftDateTime) return DB3MAKESTR("D");
      if (t == ftMemo) return DB3MAKESTR("M");
      return DB3MAKESTR("U");
    }
  }
  TDB3Value v;
  if (FVARS != nullptr && FVARS->GETVAR(name, v)) {
    switch (v.KIND) {
      case dvChar:
        return DB3MAKESTR("C");
      case dvNumeric:
        return DB3MAKESTR("N");
      case dvLogical:
        return DB3MAKESTR("L");
      case dvDate:
        return DB3MAKESTR("D");
      case dvNil:
        break;
    }
  }
  return DB3MAKESTR("U");
}
