// TIniFile: read access to a text file of [Section] headers and NAME=VALUE lines, as
// configuration files are written. The whole file is read at construction; a missing
// or unreadable file reads as empty. Section and value names compare without regard
// to ASCII letter case; blanks around names and values are removed; lines starting
// with ";" or "#" are comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "classlib/StringList.h"

class TIniFile {
 public:
  explicit TIniFile(std::string FileName);
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return file_name_; }
  bool SectionExists(std::string_view Section) const;
  std::string ReadString(std::string_view Section, std::string_view Ident,
                         std::string_view Default) const;
  // Strings receives the section's lines as NAME=VALUE, in file order (cleared first).
  void ReadSectionValues(std::string_view Section, TStringList& Strings) const;

 private:
  struct section_entry {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const section_entry* find(std::string_view name) const;

  std::string file_name_;
  std::vector<section_entry> sections_;
};
