// TMorvaneDataSet: pack, zap, flush, copies, sorts, structure and one-record copies,
// and renaming the table.
#include <cstring>
#include <filesystem>

#include "classlib/Text.h"
#include "tableengine/handler/Morvane6Dataset.h"

using Morvane6Globals::SAME_RECORD;

using Morvane6Tools::path_extension;
using Morvane6Tools::path_stem;

void TMorvaneDataSet::PACK() {
  CheckBrowseMode();
  const std::string tag = FINDEXNAME;
  const bool filtered = Filtered();
  SETINDEXNAME("");
  DBFObject& t = *FDBFHANDLE;
  t.ZKSETDBFCACHEALLOWED(false);
  SetFiltered(false);
  try {
    RESTORECURRECORD();
    t.ZKPACK();
  } catch (...) {
    // A failed pack leaves the caller's filter and order as they were.
    try {
      SetFiltered(filtered);
      SETINDEXNAME(tag);
    } catch (...) {
    }
    throw;
  }
  // The pack renumbered the records: the buffers still hold numbers of the old table,
  // which may lie past the packed one. The dataset stands on the packed table's first
  // record before the filter and the tag come back, so that placing the tag reads a
  // record that exists.
  First();
  SetFiltered(filtered);
  SETINDEXNAME(tag);
  First();
}

void TMorvaneDataSet::ZAP() {
  CheckBrowseMode();
  RESTORECURRECORD();
  FDBFHANDLE->ZKZAP();
  First();
}

void TMorvaneDataSet::FLUSHDBF() {
  CheckBrowseMode();
  DBFObject& t = *FDBFHANDLE;
  RESTORECURRECORD();
  t.ZKGETREC(SAME_RECORD);
  t.DSTATUS = Updated;
  t.ZKFLUSH();
}

namespace {
// Runs a long copy with the dataset busy and its controls disabled; afterwards, also
// when the copy raised, the dataset is idle again and stands on its first record.
template <typename F>
void busy_copying(TMorvaneDataSet& ds, TzkDBFActivity& activity, F&& work) {
  activity = TzkDBFActivity::aCopying;
  ds.DisableControls();
  {
    // A copy that raised still puts the dataset on its first record where it can; the
    // copy's error is the one reported.
    ScopeGuard::on_failure to_first([&ds] { ds.First(); });
    ScopeGuard::on_exit idle([&ds, &activity] {
      activity = TzkDBFActivity::aNormal;
      ds.EnableControls();
    });
    work();
  }
  ds.First();
}
}  // namespace

void TMorvaneDataSet::COPYTO(const std::string& FILNAME, const std::string& APASSWORD) {
  CheckBrowseMode();
  busy_copying(*this, FACTIVITY, [&] {
    RESTORECURRECORD();
    FDBFHANDLE->ZKCOPYFILE(FILNAME, APASSWORD);
  });
}

void TMorvaneDataSet::SORTTO(const std::string& FILNAME, const std::string& APASSWORD,
                             const std::string& FORMLA, TzkSortStatus SORTSEQ) {
  CheckBrowseMode();
  busy_copying(*this, FACTIVITY, [&] {
    RESTORECURRECORD();
    FDBFHANDLE->ZKSORTFILE(FILNAME, APASSWORD, FORMLA, SORTSEQ);
  });
}

void TMorvaneDataSet::COPYSTRUCTURE(const std::string& FILNAME, const std::string& APASSWORD) {
  CheckActive();
  FDBFHANDLE->ZKCOPYSTRUCTURE(FILNAME);
  if (!APASSWORD.empty()) {
    std::string target = FILNAME;
    if (path_extension(target).empty()) target += ".dbf";
    ZKO_dBHandler copy(target, "", true, false);
    copy.ZKSETPASSWORD(APASSWORD);
    copy.CLOSETABLE();
  }
}

void TMorvaneDataSet::COPYRECORDTO(TMorvaneDataSet* AREA) {
  CheckBrowseMode();
  if (!AREA || !AREA->DBFHANDLE()) DB::DatabaseError(DB::kDataSetClosed);
  {
    auto on_buffer = record_on(ActiveBuffer());
    FDBFHANDLE->ZKCOPYRECORD(AREA->DBFHANDLE());
    AREA->SetRecNo(AREA->DBFHANDLE()->RECNUMBER);
  }
  Refresh();
}

void TMorvaneDataSet::RENAMETABLE(const std::string& NEWTABLENAME) {
  CheckInactive();
  // The table keeps being a table: a new name without extension gets ".dbf", as opening
  // would look for it.
  std::filesystem::path new_path(NEWTABLENAME);
  if (!new_path.has_extension()) new_path += ".dbf";
  // A bare name renames the table within its own directory and keeps the dataset's
  // database name; a name with a directory moves the dataset there.
  const bool bare = !new_path.has_parent_path();
  const std::string new_name = new_path.string();
  const bool exclusive = FEXCLUSIVE;
  const bool filtered = Filtered();
  FEXCLUSIVE = true;
  TDataSet::SetFiltered(false);
  FRENAMING = true;
  ScopeGuard::on_exit restore([&] {
    TDataSet::SetFiltered(filtered);
    FEXCLUSIVE = exclusive;
    FRENAMING = false;
  });
  // The dataset was closed before: a refused rename leaves it closed, rather than
  // holding the table for exclusive use behind a setting that says shared.
  ScopeGuard::on_failure closed_again([this] { Close(); });
  {
    Open();
    const std::string old_stem = path_stem(FDBFHANDLE->FILENAME());
    FDBFHANDLE->ZKRENAME(bare ? CONVERTDATABASENAMEALIAS() + new_name : new_name);
    TStringList renamed;
    for (int i = 0; i < FINDEXFILES->Count(); ++i) {
      const std::string& entry = (*FINDEXFILES)[i];
      if (Text::SameText(path_stem(entry), old_stem)) {
        std::string ext = path_extension(entry);
        renamed.Add(std::filesystem::path(new_name).replace_extension(ext).string());
      } else {
        renamed.Add(entry);
      }
    }
    FINDEXFILES->Assign(renamed);
    Close();
    if (!bare) SETDATABASENAME(new_path.parent_path().string());
    SETTABLENAME(new_path.filename().string());
    // The new name's index list stays: SETTABLENAME empties it for a new table.
    FINDEXFILES->Assign(renamed);
  }
}
