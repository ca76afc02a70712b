/*
 * Reads the whole file once at construction into a list of sections in file order, each holding
 * its NAME=VALUE pairs in file order. Later lookups scan those lists in a loop and compare names
 * without regard to case.
 */
#include "classlib/IniFiles.h"

#include <fstream>
#include <sstream>

#include "classlib/Text.h"

TIniFile::TIniFile(std::string FileName) : file_name_(std::move(FileName)) {
  std::ifstream in(file_name_, std::ios::binary);
  // An unreadable file leaves sections_ empty, so every lookup gives the default or nothing.
  if (!in) return;
  std::ostringstream all;
  all << in.rdbuf();
  TStringList lines;
  lines.SetText(all.str());
  section_entry* current = nullptr;
  for (int i = 0; i < lines.Count(); ++i) {
    std::string line = Text::Trim(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      std::string name =
          Text::Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // A repeated header adds a second entry, but find returns the first match. Taking back()
      // again after each push_back keeps current valid when the vector reallocates.
      sections_.push_back(section_entry{name, {}});
      current = &sections_.back();
      continue;
    }
    // Pairs before the first header are dropped.
    if (current == nullptr) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c".
    current->values.emplace_back(Text::Trim(line.substr(0, eq)), Text::Trim(line.substr(eq + 1)));
  }
}

const TIniFile::section_entry* TIniFile::find(std::string_view name) const {
  for (const auto& s : sections_)
    if (Text::SameText(s.name, name)) return &s;
  return nullptr;
}

bool TIniFile::SectionExists(std::string_view Section) const { return find(Section) != nullptr; }

std::string TIniFile::ReadString(std::string_view Section, std::string_view Ident,
                                 std::string_view Default) const {
  if (const auto* s = find(Section))
    for (const auto& [name, value] : s->values)
      if (Text::SameText(name, Ident)) return value;
  return std::string(Default);
}

void TIniFile::ReadSectionValues(std::string_view Section, TStringList& Strings) const {
  Strings.Clear();
  if (const auto* s = find(Section))
    for (const auto& [name, value] : s->values) Strings.Add(name + "=" + value);
}
