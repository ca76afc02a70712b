/*
 * Implements TStringList over a vector of text/object pairs. Each call that alters the items ends
 * with changed(), which runs OnChange when it is set, and accessors that take an index go through
 * check_index first. While sorted_ is set, Add, AddObject and AddStrings place each text with
 * sorted_position, and Assign and SetText re-sort after loading. Insert and SetStrings put text
 * where they are asked even then. Name/value lookups split lines at their first '=' and match
 * names by CompareText's ASCII fold.
 */
#include "classlib/StringList.h"

#include <algorithm>

#include "classlib/Text.h"

const std::string& TStringList::Strings(int Index) const {
  check_index(Index);
  return items_[static_cast<size_t>(Index)].text;
}

void TStringList::SetStrings(int Index, std::string Value) {
  check_index(Index);
  items_[static_cast<size_t>(Index)].text = std::move(Value);
  changed();
}

void* TStringList::Objects(int Index) const {
  check_index(Index);
  return items_[static_cast<size_t>(Index)].object;
}

int TStringList::Add(std::string S) { return AddObject(std::move(S), nullptr); }

int TStringList::AddObject(std::string S, void* Object) {
  // sorted_position returns the index after any equal texts, so duplicates keep their order of
  // adding: adding "b" to {"A","B","c"} lands at index 2.
  int at = sorted_ ? sorted_position(S) : Count();
  items_.insert(items_.begin() + at, Item{std::move(S), Object});
  changed();
  return at;
}

void TStringList::Insert(int Index, std::string S) {
  if (Index < 0 || Index > Count()) throw EStringListError("List index out of bounds (%d)", Index);
  items_.insert(items_.begin() + Index, Item{std::move(S), nullptr});
  changed();
}

void TStringList::Delete(int Index) {
  check_index(Index);
  items_.erase(items_.begin() + Index);
  changed();
}

void TStringList::Clear() {
  // An empty list raises no change event, since nothing is removed.
  if (items_.empty()) return;
  items_.clear();
  changed();
}

void TStringList::Assign(const TStringList& Source) {
  if (&Source == this) return;
  // Copies the texts together with their object pointers; a sorted list re-sorts the copied lines.
  items_ = Source.items_;
  if (sorted_) Sort();
  changed();
}

void TStringList::AddStrings(const TStringList& Source) {
  // Iterates over a copy of Source's items, so AddStrings(*this) never inserts into the vector it
  // is walking; the change event runs once for the whole batch.
  std::vector<Item> copy = Source.items_;
  for (auto& item : copy) {
    int at = sorted_ ? sorted_position(item.text) : Count();
    items_.insert(items_.begin() + at, std::move(item));
  }
  changed();
}

int TStringList::IndexOf(std::string_view S) const {
  // A linear scan from the front, even when sorted, so the first match wins.
  for (size_t i = 0; i < items_.size(); ++i)
    if (Text::SameText(items_[i].text, S)) return static_cast<int>(i);
  return -1;
}

int TStringList::IndexOfName(std::string_view Name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (Text::SameText(Names(static_cast<int>(i)), Name)) return static_cast<int>(i);
  return -1;
}

std::string TStringList::Names(int Index) const {
  const std::string& line = Strings(Index);
  size_t eq = line.find('=');
  // A line without '=' is its own name, so IndexOfName("KEY") also matches a bare "KEY" line.
  return eq == std::string::npos ? line : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int Index) const {
  const std::string& line = Strings(Index);
  size_t eq = line.find('=');
  // Only the first '=' splits: "A=B=C" has the value "B=C".
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

std::string TStringList::Values(std::string_view Name) const {
  int i = IndexOfName(Name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(std::string_view Name, std::string_view Value) {
  int i = IndexOfName(Name);
  // Rewrites the first line of that name in its slot, even in a sorted list, or adds a new line;
  // Name is written as given, not in the stored case.
  std::string line = std::string(Name) + "=" + std::string(Value);
  if (i < 0)
    Add(std::move(line));
  else
    SetStrings(i, std::move(line));
}

void TStringList::SetSorted(bool Value) {
  // Turning sorting off keeps the present order and raises no event.
  if (Value == sorted_) return;
  sorted_ = Value;
  if (sorted_) Sort();
}

void TStringList::Sort() {
  // A stable sort keeps lines that differ only in ASCII case in their previous order.
  std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    return Text::CompareText(a.text, b.text) < 0;
  });
  changed();
}

std::string TStringList::Text() const {
  std::string out;
  for (const auto& item : items_) {
    out += item.text;
    // {"a","b"} gives "a\nb\n"; an empty list gives "".
    out += '\n';
  }
  return out;
}

void TStringList::SetText(std::string_view Value) {
  // The old lines go without an event of their own; only the final changed() runs.
  items_.clear();
  size_t i = 0;
  while (i < Value.size()) {
    // A line ends at the next CR or LF, and one CR, one LF or a CR LF pair is then skipped, so
    // "a\r\n\nb" yields "a", "", "b", and a final terminator adds no empty line.
    size_t end = Value.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = Value.size();
    items_.push_back(Item{std::string(Value.substr(i, end - i)), nullptr});
    i = end;
    if (i < Value.size() && Value[i] == '\r') ++i;
    if (i < Value.size() && Value[i] == '\n') ++i;
  }
  if (sorted_) Sort();
  changed();
}

void TStringList::changed() {
  if (OnChange) OnChange(this);
}

void TStringList::check_index(int Index) const {
  if (Index < 0 || Index >= Count()) throw EStringListError("List index out of bounds (%d)", Index);
}

int TStringList::sorted_position(std::string_view S) const {
  // upper_bound under the fold comparison finds the first item that sorts strictly after S, which
  // holds only while items_ is kept in CompareText order.
  auto it = std::upper_bound(
      items_.begin(), items_.end(), S,
      [](std::string_view s, const Item& b) { return Text::CompareText(s, b.text) < 0; });
  return static_cast<int>(it - items_.begin());
}
