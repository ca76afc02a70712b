// TStringList: an ordered list of texts, each optionally carrying a pointer to an
// object it does not own, with NAME=VALUE access, optional sorting without regard to
// ASCII letter case, and a change event that runs after every change.
//
// The dataset adapter keeps its index-file list and the database alias list in it.
// A list is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/Exception.h"

CLASSLIB_EXCEPTION(EStringListError, Exception);

class TStringList {
 public:
  TStringList() = default;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  virtual ~TStringList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EStringListError "List index out of bounds (%d)" outside 0 .. Count-1.
  const std::string& Strings(int Index) const;
  const std::string& operator[](int Index) const { return Strings(Index); }
  void SetStrings(int Index, std::string Value);
  void* Objects(int Index) const;

  // Appends (or, when Sorted, inserts at its place); returns the index.
  int Add(std::string S);
  int AddObject(std::string S, void* Object);
  void Insert(int Index, std::string S);
  void Delete(int Index);
  void Clear();
  // The lines of Source replace these (objects too); one change event.
  void Assign(const TStringList& Source);
  void AddStrings(const TStringList& Source);

  // Index of the text (ASCII letter case ignored), -1 when missing.
  int IndexOf(std::string_view S) const;
  // Index of the first NAME=... line whose name equals Name (case ignored), -1 when none.
  int IndexOfName(std::string_view Name) const;
  // The name of line Index: the text before its first "=" (the whole line without one).
  std::string Names(int Index) const;
  // The text after the first "=" of line Index; empty without one.
  std::string ValueFromIndex(int Index) const;
  // The value of the first line named Name; empty when there is none.
  std::string Values(std::string_view Name) const;
  void SetValues(std::string_view Name, std::string_view Value);

  bool Sorted() const { return sorted_; }
  void SetSorted(bool Value);
  void Sort();

  // The lines joined with line feeds, each ended by one.
  std::string Text() const;
  // Replaces the lines by those of the text (CR LF, LF or CR ending each).
  void SetText(std::string_view Value);

  std::function<void(TStringList* Sender)> OnChange;

 private:
  struct Item {
    std::string text;
    void* object = nullptr;
  };
  void changed();
  void check_index(int Index) const;
  int sorted_position(std::string_view S) const;

  std::vector<Item> items_;
  bool sorted_ = false;
};
