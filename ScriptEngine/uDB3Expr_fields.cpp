// What the evaluator reads of the dataset: field values by name, the position flags
// and counts of the dataset functions, and TYPE(). Each gives its fixed answer when the
// evaluator has no dataset (always so in the host program).
#include <cmath>

#include "ScriptEngine/uDB3Expr.h"
#include "classlib/Text.h"

using namespace uDB3Expr;

// Until the dataset framework is in the tree the evaluator runs without a dataset.

TDB3Value TDB3Expr::GETFIELDVALUE(const std::string&) { return DB3MAKENIL(); }

TDB3Value TDB3Expr::FNBOF(const TDB3ValueList&) { return DB3MAKEBOOL(true); }
TDB3Value TDB3Expr::FNEOF(const TDB3ValueList&) { return DB3MAKEBOOL(true); }
TDB3Value TDB3Expr::FNDELETED(const TDB3ValueList&) { return DB3MAKEBOOL(false); }
TDB3Value TDB3Expr::FNFCOUNT(const TDB3ValueList&) { return DB3MAKENUM(0); }
TDB3Value TDB3Expr::FNFIELD(const TDB3ValueList& A) {
  CHECKARGS("FIELD", A, 1, 1);
  return DB3MAKESTR("");
}
TDB3Value TDB3Expr::FNRECCOUNT(const TDB3ValueList&) { return DB3MAKENUM(0); }
TDB3Value TDB3Expr::FNRECNO(const TDB3ValueList&) { return DB3MAKENUM(0); }

TDB3Value TDB3Expr::FNTYPE(const TDB3ValueList& A) {
  CHECKARGS("TYPE", A, 1, 1);
  if (A[0].KIND != dvChar) return DB3MAKESTR("U");
  TDB3Value v;
  if (FVARS != nullptr && FVARS->GETVAR(A[0].STR, v)) {
    switch (v.KIND) {
      case dvChar: return DB3MAKESTR("C");
      case dvNumeric: return DB3MAKESTR("N");
      case dvLogical: return DB3MAKESTR("L");
      case dvDate: return DB3MAKESTR("D");
      case dvNil: break;
    }
  }
  return DB3MAKESTR("U");
}
