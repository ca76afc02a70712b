// Registries of functions and field variables, the per-table link and the base
// behaviour of the two extension points.
#include <algorithm>

#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6SQL.h"

namespace {

// Sorted lists compare names with the platform's case-insensitive text comparison.
template <typename Entry>
typename std::vector<Entry>::const_iterator lower_bound_name(const std::vector<Entry>& v,
                                                             std::string_view name) {
  return std::lower_bound(v.begin(), v.end(), name, [](const Entry& e, std::string_view n) {
    return Text::CompareText(e.name, n) < 0;
  });
}

template <typename Entry>
const Entry* find_name(const std::vector<Entry>& v, std::string_view name) {
  auto it = lower_bound_name(v, name);
  if (it != v.end() && Text::CompareText(it->name, name) == 0) return &*it;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Extension points

std::string TzkUserDefFunction::FUNCTIONNAME() const { return {}; }

void TzkUserDefFunction::FUNCTIONRESULT(TzkExpFunction& /*CALLER*/, Variant& BUFVAR,
                                        TzkExpResultType& EXPRESULT) {
  BUFVAR.SetNull();
  EXPRESULT = rtEmpty;
}

TzkUserDefFieldVar::TzkUserDefFieldVar(std::string_view ANAME) : FNAME(Text::IsoUpperCase(ANAME)) {}

std::string TzkUserDefFieldVar::FIELDVARLIST() const { return FNAME; }

std::string TzkUserDefFieldVar::FIELDVARNAME() const { return FNAME.substr(0, FNAME.find(';')); }

int32_t TzkUserDefFieldVar::FIELDVARTYPE() const { return Morvane6Globals::ZKSQLTYPEVARSTD; }

void TzkUserDefFieldVar::FIELDVARRESULT(Variant& BUFVAR, TzkExpResultType& EXPRESULT) {
  BUFVAR.SetNull();
  EXPRESULT = rtEmpty;
}

// ---------------------------------------------------------------------------------
// Function registry

bool TzkFunctionReg::REGISTERFUNCTION(std::unique_ptr<TzkUserDefFunction> AFUNCTION) {
  if (!AFUNCTION) return true;
  std::string name = Text::IsoUpperCase(AFUNCTION->FUNCTIONNAME());
  auto it = lower_bound_name(entries_, name);
  if (it != entries_.end() && Text::CompareText(it->name, name) == 0) return false;
  entries_.insert(it, entry{std::move(name), std::move(AFUNCTION)});
  return true;
}

TzkUserDefFunction* TzkFunctionReg::FINDFUNCTION(std::string_view AFUNCTION) const {
  const entry* e = find_name(entries_, AFUNCTION);
  return e ? e->function.get() : nullptr;
}

std::string TzkFunctionReg::FUNCTIONNAME(int32_t INDEX) const {
  if (INDEX < 0 || INDEX >= count()) return {};
  return entries_[static_cast<size_t>(INDEX)].name;
}

TzkUserDefFunction* TzkFunctionReg::FUNCTIONLINK(int32_t INDEX) const {
  if (INDEX < 0 || INDEX >= count()) return nullptr;
  return entries_[static_cast<size_t>(INDEX)].function.get();
}

// ---------------------------------------------------------------------------------
// Field-variable registry

TzkFieldVarReg::~TzkFieldVarReg() {
  for (entry& e : entries_) {
    if (--e.fieldvar->FREFERENCE < 1) delete e.fieldvar;
  }
}

bool TzkFieldVarReg::REGISTERFIELDVAR(std::unique_ptr<TzkUserDefFieldVar> AFIELDVAR) {
  if (!AFIELDVAR) return true;
  const std::string list = Text::IsoUpperCase(AFIELDVAR->FIELDVARLIST());
  bool all = true;
  TzkUserDefFieldVar* object = AFIELDVAR.get();
  int32_t added = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;  // "A;;B" or a trailing ";" names nothing
    auto it = lower_bound_name(entries_, name);
    if (it != entries_.end() && Text::CompareText(it->name, name) == 0) {
      all = false;
      continue;
    }
    entries_.insert(it, entry{std::move(name), object});
    ++object->FREFERENCE;
    ++added;
  }
  // The registry now holds the object under its names; one added under none is freed.
  AFIELDVAR.release();
  if (added == 0 && object->FREFERENCE < 1) delete object;
  return all;
}

TzkUserDefFieldVar* TzkFieldVarReg::FINDFIELDVAR(std::string_view AFIELDVAR) const {
  const entry* e = find_name(entries_, AFIELDVAR);
  return e ? e->fieldvar : nullptr;
}

std::string TzkFieldVarReg::FIELDVARNAME(int32_t INDEX) const {
  if (INDEX < 0 || INDEX >= count()) return {};
  return entries_[static_cast<size_t>(INDEX)].name;
}

int32_t TzkFieldVarReg::FIELDVARTYPE(int32_t INDEX) const {
  if (INDEX < 0 || INDEX >= count()) return 0;
  return entries_[static_cast<size_t>(INDEX)].fieldvar->FIELDVARTYPE();
}

TzkUserDefFieldVar* TzkFieldVarReg::FIELDVARLINK(int32_t INDEX) const {
  if (INDEX < 0 || INDEX >= count()) return nullptr;
  return entries_[static_cast<size_t>(INDEX)].fieldvar;
}

// ---------------------------------------------------------------------------------
// Link

TzkExpUserLink::TzkExpUserLink()
    : USERFUNCTIONREGISTRY(std::make_unique<TzkFunctionReg>()),
      USERFIELDVARREGISTRY(std::make_unique<TzkFieldVarReg>()) {}

bool TzkExpUserLink::REGISTERFUNCTION(std::unique_ptr<TzkUserDefFunction> AFUNCTION) {
  return USERFUNCTIONREGISTRY->REGISTERFUNCTION(std::move(AFUNCTION));
}

bool TzkExpUserLink::REGISTERFIELDVAR(std::unique_ptr<TzkUserDefFieldVar> AFIELDVAR) {
  return USERFIELDVARREGISTRY->REGISTERFIELDVAR(std::move(AFIELDVAR));
}

TzkUserDefFunction* TzkExpUserLink::FINDFUNCTION(std::string_view AFUNCTION) {
  return USERFUNCTIONREGISTRY->FINDFUNCTION(AFUNCTION);
}

TzkUserDefFieldVar* TzkExpUserLink::FINDFIELDVAR(std::string_view AFIELDVAR) {
  return USERFIELDVARREGISTRY->FINDFIELDVAR(AFIELDVAR.substr(0, 10));
}

TzkUserDefFunction* TzkExpUserLink::ONNOFUNCTION(std::string_view AFUNCTION) {
  throw EMorvaneExpression(Morvane6Constants::ZKERRNOSUCHFUNCTION, std::string(AFUNCTION));
}
