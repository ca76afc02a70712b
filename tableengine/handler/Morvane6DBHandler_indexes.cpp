// ZKO_dBHandler: the index stack (opening, routing by extension, closing), tag
// selection, tag lookups, building and rebuilding index files and tags, locating
// records by field values, keys built from values, the record search and the index
// position.

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <filesystem>
#include <optional>

#include "classlib/Numbers.h"
#include "classlib/ScopeGuard.h"
#include "classlib/StringList.h"
#include "classlib/Text.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Dates.h"
#include "tableengine/Morvane6Locale.h"
#include "tableengine/Morvane6SQL.h"
#include "tableengine/Morvane6System.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6Index.h"
#include "tableengine/index/Morvane6IndexFormats.h"
#include "tableengine/index/Morvane6MIX.h"

using namespace Morvane6Constants;
using Morvane6Globals::BTTM_RECORD;
using Morvane6Globals::NEXT_RECORD;
using Morvane6Globals::SAME_RECORD;
using Morvane6Globals::TOP_RECORD;

// ------------------------------------------------------------------ the index stack

int32_t ZKO_dBHandler::ZKINDEX(std::string_view INAMES, std::string_view TAG) {
  // 1. Every file closed.
  ZKINDEXCLEAR();
  int32_t result = 1;
  if (INAMES.empty()) return result;
  // 2. Trailing blanks, commas and semicolons are no names.
  std::string list(INAMES);
  while (!list.empty() && (list.back() == ' ' || list.back() == ',' || list.back() == ';'))
    list.pop_back();
  // 3. Names between separators outside quotes, each routed in list order.
  std::vector<std::string> names;
  std::string current;
  bool quoted = false;
  auto take = [&]() {
    std::string name = Text::Trim(current);
    if (!name.empty()) names.push_back(name);
    current.clear();
  };
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
      take();
    } else if (!quoted && (c == ',' || c == ';')) {
      take();
    } else {
      current.push_back(c);
    }
  }
  take();
  for (const std::string& name : names) {
    result = ZKINDEXROUTE(name);
    if (result != 0) return result;
  }
  // 4. The tag.
  ZKSETTAGTO(TAG, true);
  return result;
}

std::string ZKO_dBHandler::ZKINDEXFILEEXTEND(std::string_view INAME) const {
  std::filesystem::path p{std::string(Text::Trim(INAME))};
  if (p.extension().empty()) p += Morvane6DBHandler::INDEXEXT;
  if (!p.has_parent_path()) p = std::filesystem::path(FILENAME()).parent_path() / p;
  return p.string();
}

int32_t ZKO_dBHandler::ZKINDEXFILEISOPEN(std::string_view INAME) const {
  const std::string wanted = ZKINDEXFILEEXTEND(INAME);
  int32_t found = 0;
  for (int32_t slot = 1; slot <= slots_in_use_; ++slot)
    if (ZKobjIndexFile* f = index_slot(slot); f && f->ISFILENAME(wanted)) found = slot;
  return found;
}

void ZKO_dBHandler::insert_or_refuse(std::unique_ptr<ZKobjIndexFile> file,
                                     const std::string& name) {
  ZKobjIndexFile* raw = file.get();
  if (ZKINDEXINSERT(std::move(file)) < 0) {
    // No slot: a file left open outside the stack would not be kept up to date.
    throw EMorvaneError("Index file %s not opened: %d index files are open", name,
                        Morvane6DBHandler::INDEXSLOTS);
  }
  raw->IXSETLOCKPROTOCOL(DFLOCKSTYLE);
}

int32_t ZKO_dBHandler::ZKINDEXROUTE(std::string_view INAME) {
  // 1. A name that is not open yet.
  if (Text::Trim(INAME).empty()) return -1;
  const std::string full = Morvane6DiskHandler::find_file_any_case(ZKINDEXFILEEXTEND(INAME));
  if (ZKINDEXFILEISOPEN(full) != 0) return -1;
  // 2. The format of the extension, opened without creating. A file that is there but
  // of an extension no format reads (another program's IDX file) is named as such: it
  // is not missing.
  const auto* format =
      Morvane6IndexFormats::format_of_extension(Morvane6Tools::path_extension(full));
  if (!format && Morvane6System::file_exists(full)) throw EMorvaneError(ZKERRINDEXKIND, full);
  std::unique_ptr<ZKobjIndexFile> file =
      format ? format->open(this, full, FILEREADWRITE(), FILESHARED()) : nullptr;
  // 3. A file that did not open takes no slot.
  if (!file || !file->CREATEOK) {
    const bool corrupted = file && file->CORRUPTED;
    if (file) file->close_tags_noexcept();
    file.reset();
    if (corrupted) throw EMorvaneError(ZKERRINDEXCORRUPTED, full);
    throw EMorvaneError(ZKERRNOSUCHFILE, full);
  }
  // 4. The lowest free slot, with the table's lock protocol.
  insert_or_refuse(std::move(file), full);
  return 0;
}

int32_t ZKO_dBHandler::ZKINDEXFILEREMOVE(std::string_view INAME) {
  if (Text::Trim(INAME).empty()) return 1;
  const int32_t slot = ZKINDEXFILEISOPEN(INAME);
  if (slot == 0) return 1;
  close_slot(slot);
  return 0;
}

void ZKO_dBHandler::close_slot(int32_t slot) {
  ZKobjIndexFile* file = index_slot(slot);
  if (INDEXMASTER && INDEXMASTER->OWNER == file) ZKSETTAGTO("", true);
  std::exception_ptr table_error = write_held_for_indexes();
  std::unique_ptr<ZKobjIndexFile> owned = std::move(INDEXSTACK[static_cast<size_t>(slot - 1)]);
  note_slots();
  close_index_file(*owned, !table_error);
  if (table_error) std::rethrow_exception(table_error);
}

int32_t ZKO_dBHandler::ZKINDEXFILEKILL(std::string_view INAME) {
  if (Text::Trim(INAME).empty()) return 1;
  const std::string name(INAME);
  if (!Morvane6System::file_exists(name)) return 1;
  if (ZKINDEXFILEISOPEN(name) != 0) ZKINDEXFILEREMOVE(name);
  if (Morvane6System::sys_calls().unlink(name.c_str()) == 0) return 0;
  // Not deletable: emptied instead.
  try {
    ZKO_DiskFile file(name, true, true);
    file.ZKRESET();
    return Morvane6System::ZKSYSTRUNCATE(file.FILEHANDLE(), 0) == 0 ? 0 : 1;
  } catch (const EMorvaneError&) {
    return 1;
  }
}

void ZKO_dBHandler::ZKINDEXCLEAR() {
  if (INDEXMASTER) {
    // A file refused in use (a writer that died amid its change) is read no more, not
    // even to drop its range: closing it is how the user gets past it.
    if (!INDEXMASTER->OWNER || !INDEXMASTER->OWNER->needs_rebuild()) ZKRESETRANGE();
    INDEXMASTER->TAGCLOSE();
  }
  INDEXMASTER = nullptr;
  // The records the files name reach the table's file before the files are closed.
  std::exception_ptr table_error = write_held_for_indexes();
  std::string first_error;
  for (auto& slot : open_slots()) {
    if (!slot) continue;
    std::unique_ptr<ZKobjIndexFile> file = std::move(slot);
    try {
      close_index_file(*file, !table_error);
    } catch (const std::exception& e) {
      if (first_error.empty()) first_error = e.what();
    }
  }
  slots_in_use_ = 0;
  PRIMARYTAGNAME.clear();
  if (table_error) std::rethrow_exception(table_error);
  if (!first_error.empty()) throw EMorvaneError(first_error);
}

// ------------------------------------------------------------------ tags

int32_t ZKO_dBHandler::ZKSETTAGTO(std::string_view TNAME, bool SAMEREC) {
  const std::string name = Text::UpperCase(Text::Trim(TNAME));
  if (TNAME.empty()) {
    ZKRESETRANGE();
    if (INDEXMASTER) INDEXMASTER->TAGCLOSE();
    INDEXMASTER = nullptr;
    ZKSETDBFCACHE(true);
    if (!SAMEREC) ZKGETREC(TOP_RECORD);
    return 0;
  }
  int32_t slot = 0;
  ZKobjIndexTag* tag = nullptr;
  for (int32_t s = 1; s <= slots_in_use_ && !tag; ++s) {
    ZKobjIndexFile* f = index_slot(s);
    if (!f) continue;
    if ((tag = f->TAGBYNAME(name)) != nullptr) slot = s;
  }
  if (!tag) throw EMorvaneError(ZKERRINDEXTAGMISSING, std::string(TNAME));
  tag->require_compiled(false);
  ZKRESETRANGE();
  if (INDEXMASTER) INDEXMASTER->TAGCLOSE();
  INDEXMASTER = nullptr;
  ZKSETDBFCACHE(false);
  PRIMARYTAGNAME = name;
  INDEXMASTER = tag;
  INDEXMASTER->TAGOPEN(1);
  if (SAMEREC && RECNUMBER > 0 && RECNUMBER <= NUMRECS) {
    ZKGETREC(RECNUMBER);
    if (RESYNCINDEX) ZKGETREC(TOP_RECORD);
  } else {
    ZKGETREC(TOP_RECORD);
  }
  return slot;
}

ZKobjIndexTag* ZKO_dBHandler::ZKINDEXPOINTER(int32_t VALUE) const {
  if (VALUE < 1) return nullptr;
  int32_t n = 0;
  for (int32_t s = 1; s <= slots_in_use_; ++s) {
    ZKobjIndexFile* f = index_slot(s);
    if (!f) continue;
    if (VALUE <= n + f->TAGCOUNT()) return f->TAGBYNUMBER(VALUE - n - 1);
    n += f->TAGCOUNT();
  }
  return nullptr;
}

int32_t ZKO_dBHandler::ZKINDEXORDER(int32_t VALUE) {
  ZKobjIndexTag* tag = ZKINDEXPOINTER(VALUE);
  return ZKSETTAGTO(tag ? tag->TAGNAME : std::string(), true);
}

bool ZKO_dBHandler::ZKINDEXKEYVALUE(int32_t VALUE, TzkVariant& EXPVAR) {
  ZKobjIndexTag* tag = ZKINDEXPOINTER(VALUE);
  if (!tag || !tag->EXPRHANDLR) return false;
  tag->EXPRHANDLR->EXPRESSIONASVARIANT(EXPVAR);
  return true;
}

ZKobjIndexTag* ZKO_dBHandler::ZKINDEXEXPRESSIONFIND(std::string_view VALUE, bool PARTIAL,
                                                    bool USECONDITIONAL) {
  auto matches = [&](ZKobjIndexTag* tag) {
    if (!tag || !tag->EXPRHANDLR) return false;
    if (tag->CONDITIONAL && !USECONDITIONAL) return false;
    std::string text = tag->EXPRHANDLR->GETEXPRESSION();
    if (PARTIAL && text.size() > VALUE.size()) text.resize(VALUE.size());
    return text == VALUE;
  };
  if (matches(INDEXMASTER)) return INDEXMASTER;
  for (int32_t n = 1;; ++n) {
    ZKobjIndexTag* tag = ZKINDEXPOINTER(n);
    if (!tag) return nullptr;
    if (matches(tag)) return tag;
  }
}

int32_t ZKO_dBHandler::ZKINDEXTAGREMOVE(std::string_view /*INAME*/, std::string_view TAG) {
  const std::string name = Text::Trim(TAG);
  if (name.empty()) return 1;
  for (int32_t s = 1; s <= slots_in_use_; ++s) {
    ZKobjIndexFile* f = index_slot(s);
    if (!f) continue;
    ZKobjIndexTag* tag = f->TAGBYNAME(name);
    if (!tag) continue;
    if (tag == INDEXMASTER) ZKSETTAGTO("", true);
    if (!f->DELETETAG(name)) return -1;
    if (f->TAGCOUNT() == 0) ZKINDEXFILEREMOVE(f->GETFILENAME());
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------------ production index

std::string ZKO_dBHandler::production_index_file() const {
  if (INDEXFLAG == 0) return {};
  for (const auto* format : Morvane6IndexFormats::production_formats())
    for (const std::string& ext :
         {std::string(format->extension), Text::UpperCase(format->extension)}) {
      const std::string name = Morvane6Tools::change_file_ext(DFFILENAME, ext);
      if (Morvane6System::file_exists(name)) return name;
    }
  // Only where no format's name is on the disk as written is the folder read.
  for (const auto* format : Morvane6IndexFormats::production_formats()) {
    const std::string name = Morvane6DiskHandler::find_file_any_case(
        Morvane6Tools::change_file_ext(DFFILENAME, format->extension));
    if (Morvane6System::file_exists(name)) return name;
  }
  return {};
}

void ZKO_dBHandler::rename_closed_index(const std::string& FROM, std::string_view NEWNAME) {
  const std::string ext = Morvane6Tools::extract_file_ext(FROM);
  std::unique_ptr<ZKobjIndexFile> file;
  try {
    if (const auto* format = Morvane6IndexFormats::format_of_extension(ext))
      file = format->open(this, FROM, true, false);
  } catch (const EMorvaneError&) {
    file.reset();
  }
  if (file && file->CREATEOK && file->DISKFILE) {
    if (!file->RENAME(NEWNAME)) throw EMorvaneError(ZKERRRENAMEFAILED, FROM);
    file->close_tags();
    return;
  }
  if (file) file->close_tags_noexcept();
  file.reset();
  const std::string target =
      Morvane6DiskHandler::ZKGETEXPANDEDFILE(Morvane6Tools::change_file_ext(NEWNAME, ext));
  if (!Morvane6System::rename_no_replace(FROM, target))
    throw EMorvaneError(ZKERRRENAMEFAILED, FROM);
}

// ------------------------------------------------------------------ building

int32_t ZKO_dBHandler::ZKINDEXTO(std::string_view INAME, std::string_view TAG,
                                 std::string_view KEYEXPR, std::string_view FOREXPR,
                                 ZKsetIndexUnique UNIQ, ZKsetSortStatus ASCND) {
  // 2. (its extension first) A format whose tags keep no FOR condition: a tag built
  // without it would hold every record while the caller asked for some. Refused before
  // any file is closed, replaced or written.
  std::string ext = Morvane6Tools::path_extension(INAME);
  if (ext.empty()) ext = Morvane6DBHandler::INDEXEXT;
  const auto* format = Morvane6IndexFormats::format_of_extension(ext);
  // An extension no format writes (x.idx) is no missing file: said so before anything
  // is closed.
  if (!format) throw EMorvaneError(ZKERRINDEXKINDBUILD, ZKINDEXFILEEXTEND(INAME));
  if (!format->keeps_for && !Text::Trim(FOREXPR).empty())
    throw EMorvaneError(ZKERRARGRANGE, "FOR condition",
                        "empty for an " + std::string(format->name) + " file");
  // 1. Every file closed (and left so); the build reads through the cache.
  const bool cache = CACHEREAD;
  ZKINDEXCLEAR();
  // The new file names every record the table holds: those reach the file first.
  write_held();
  ZKSETDBFCACHE(true);
  ScopeGuard::on_exit state([this] { DSTATE = dbBrowse; });
  // The cache setting comes back whatever happens; a failure to set it is not the
  // build's.
  ScopeGuard::on_exit cache_back([this, cache] {
    try {
      ZKSETDBFCACHE(cache);
    } catch (...) {
    }
  });
  // 2. The name and its extension.
  const std::string full = ZKINDEXFILEEXTEND(INAME);
  // 3. Compound files take the given tag; single-tag files are named after the file.
  std::string tag(TAG);
  const bool general =
      ASCND == ZKsetSortStatus::AscendingGeneral || ASCND == ZKsetSortStatus::DescendingGeneral;
  if (format->multiple_tags) {
    if (Text::Trim(tag).empty()) throw EMorvaneError(ZKERRINDEXTAGMISSING, tag);
  } else {
    tag = Morvane6Tools::path_stem(full);
  }
  // A single-tag file built over an existing one is built beside it and moved into its
  // place once whole, so that a failure or a kill leaves the old file or the new one.
  // Another program that has the old file open would go on with it once replaced: it
  // is held against every open until the new one is in its place.
  std::string build_name = full;
  auto& sys = Morvane6System::sys_calls();
  std::optional<Morvane6DiskHandler::share_hold> hold;
  if (!format->multiple_tags && Morvane6System::file_exists(full)) {
    hold.emplace(full);
    if (!hold->held()) throw EMorvaneError(ZKERRNOFULLACCESS, "Reindex", full);
    build_name = Morvane6DiskHandler::create_beside(full)->FILENAME();
  }
  ScopeGuard::on_exit staged([&build_name, &full] {
    if (build_name != full) Morvane6System::sys_calls().unlink(build_name.c_str());
  });
  std::unique_ptr<ZKobjIndexFile> file =
      format->create(this, build_name, FILEREADWRITE(), FILESHARED());
  // 4. A file that did not open.
  if (!file || !file->CREATEOK) {
    const bool corrupted = file && file->CORRUPTED;
    if (file) file->close_tags_noexcept();
    if (corrupted) throw EMorvaneError(ZKERRINDEXCORRUPTED, full);
    throw EMorvaneError(ZKERRNOSUCHFILE, full);
  }
  // 5. The tag built from the table, then the file closed. The collation is set only
  // now: opening a compound file sets it back to Machine.
  if (format->takes_collation)
    Morvane6CDX::ZKBYTCDXCOLLATEINFO =
        general ? ZKsetCDXCollateType::General : ZKsetCDXCollateType::Machine;
  file->DICTIONARY = general;
  const bool ascending =
      ASCND == ZKsetSortStatus::Ascending || ASCND == ZKsetSortStatus::AscendingGeneral;
  DSTATE = dbIndex;
  try {
    file->ADDTAG(tag, KEYEXPR, FOREXPR, ascending, UNIQ == ZKsetIndexUnique::Unique);
  } catch (Exception& e) {
    file->close_tags_noexcept();
    // The scratch file beside the old one is no name the caller knows: a refusal
    // naming it names the file being built instead.
    if (build_name != full) {
      std::string text = e.Message();
      if (const size_t at = text.find(build_name); at != std::string::npos) {
        text.replace(at, build_name.size(), full);
        e.SetMessage(std::move(text));
      }
    }
    throw;
  } catch (...) {
    file->close_tags_noexcept();
    throw;
  }
  file->close_tags();
  if (build_name != full) {
    file.reset();
    if (sys.rename(build_name.c_str(), full.c_str(), 0) != 0)
      throw EMorvaneError(ZKERRRENAMEFAILED, build_name);
    build_name = full;
  }
  return 0;
}

bool ZKO_dBHandler::ZKMEMORYINDEXADD(std::string_view TAG, std::string_view KEYEXPR,
                                     std::string_view FOREXPR, ZKsetIndexUnique UNIQ,
                                     ZKsetSortStatus ASCND) {
  const std::string name = Text::UpperCase(Text::Trim(TAG));
  if (name.empty()) throw EMorvaneError(ZKERRINDEXTAGEMPTY);
  if (Text::Trim(KEYEXPR).empty()) throw EMorvaneError(ZKERRINDEXKEY);
  ZKINDEXFILEREMOVE(name);
  // A memory index of the name is replaced too: its name has no extension, so the
  // file lookup above (which adds one) does not see it, and left open it would hide
  // the new tag from every selection by name.
  for (int32_t s = slots_in_use_; s >= 1; --s)
    if (ZKobjIndexFile* f = index_slot(s); dynamic_cast<ZKobjMIXFile*>(f) && f->ISFILENAME(name))
      close_slot(s);
  auto file = std::make_unique<ZKobjMIXFile>(this, name);
  if (!file->CREATEOK) throw EMorvaneError(ZKERRINDEXCORRUPTED, name + "(Memory)");
  const bool general =
      ASCND == ZKsetSortStatus::AscendingGeneral || ASCND == ZKsetSortStatus::DescendingGeneral;
  Morvane6CDX::ZKBYTCDXCOLLATEINFO =
      general ? ZKsetCDXCollateType::General : ZKsetCDXCollateType::Machine;
  file->DICTIONARY = general;
  const bool ascending =
      ASCND == ZKsetSortStatus::Ascending || ASCND == ZKsetSortStatus::AscendingGeneral;
  {
    ScopeGuard::on_exit state([this] { DSTATE = dbBrowse; });
    DSTATE = dbIndex;
    file->ADDTAG(name, Text::Trim(KEYEXPR), Text::Trim(FOREXPR), ascending,
                 UNIQ == ZKsetIndexUnique::Unique);
  }
  insert_or_refuse(std::move(file), name);
  ZKSETTAGTO(name, false);
  return true;
}

void ZKO_dBHandler::ZKREINDEX() {
  const std::string tag = INDEXMASTER ? INDEXMASTER->TAGNAME : std::string();
  ZKSETTAGTO("", true);
  // The rebuilt files name every record the table holds: those reach the file, with
  // the header that counts them, before the files are rebuilt.
  write_held();
  const bool cache = CACHEREAD;
  // A failed rebuild leaves the state, the cache and the order as they were, so the
  // next read hides deleted and filtered records again.
  {
    ScopeGuard::on_failure order_back([this, &tag] {
      if (!tag.empty()) ZKSETTAGTO(tag, false);
    });
    ScopeGuard::on_exit state_back([this, cache] {
      DSTATE = dbBrowse;
      ZKSETDBFCACHE(cache);
    });
    DSTATE = dbIndex;
    // Every file is this program's alone before the first is replaced: a refusal on a
    // later file would leave the earlier ones rebuilt under another program that has
    // them open. What is not yet rebuilt when anything fails is given back.
    ScopeGuard::on_failure give_back([this] {
      for (int32_t s = 1; s <= slots_in_use_; ++s)
        if (ZKobjIndexFile* f = index_slot(s)) f->release_sole_use();
    });
    for (int32_t s = 1; s <= slots_in_use_; ++s)
      if (ZKobjIndexFile* f = index_slot(s)) f->claim_sole_use();
    // The files are built from the table as it is now: the appends and rewrites that
    // other programs committed (with the files open, maintaining them) before they
    // closed them, which this program's count and cache may not show yet.
    ZKHDRREAD();
    ZKSETDBFCACHE(false);
    ZKSETDBFCACHE(true);
    for (int32_t s = 1; s <= slots_in_use_; ++s)
      if (ZKobjIndexFile* f = index_slot(s)) f->REINDEX();
  }
  if (!tag.empty()) ZKSETTAGTO(tag, false);
}

int32_t ZKO_dBHandler::ZKGETKEY(int32_t RECNUM, std::string& KEYST) {
  if (!INDEXMASTER) {
    KEYST.clear();
    return 0;
  }
  const int32_t r = INDEXMASTER->KEYREAD(RECNUM);
  KEYST = INDEXMASTER->CURKEYINFO ? INDEXMASTER->CURKEYINFO->GETSTRING() : std::string();
  return r;
}

// ------------------------------------------------------------------ keys from values

std::string ZKO_dBHandler::ZKBUILDKEY(const std::vector<Variant>& KEYVALUES,
                                      TzkExpHandler* EXPRHANDLER) {
  if (!EXPRHANDLER) return std::string();
  // 1. The key's fields, as many as there are values.
  const std::string names = EXPRHANDLER->ENUMERATETYPE(Morvane6Globals::ZKSQLTYPEVARDBF);
  std::vector<std::string> fields;
  int32_t pos = 1;
  while (pos <= static_cast<int32_t>(names.size())) {
    std::string n = Morvane6DBF::ZKEXTRACTFIELDNAME(names, pos);
    if (!n.empty()) fields.push_back(n);
  }
  // 4. More values than key fields: the list's index error.
  if (KEYVALUES.size() > fields.size())
    throw EStringListError("List index out of bounds (%d)", static_cast<int>(fields.size()));
  // 2. Each value as text: logicals as F or T.
  std::string stuff;
  std::vector<Variant> texts;
  for (size_t i = 0; i < KEYVALUES.size(); ++i) {
    stuff += fields[i] + ";";
    const Variant& v = KEYVALUES[i];
    if (v.IsBoolean())
      texts.emplace_back(std::string(1, v.AsBoolean() ? 'T' : 'F'));
    else if (v.IsClear())
      texts.emplace_back(std::string());
    else
      texts.emplace_back(v.AsString());
  }
  // 3. The key evaluated on a work record holding them.
  std::unique_ptr<char[]> work(new char[static_cast<size_t>(RECLEN) + 1]());
  TzkVariant key(256);
  ZKSTUFFABUFFER(work.get(), stuff, texts);
  // The key expression reads the fields of the current record.
  ScopeGuard::on_exit own_buffer([this] { CURRECORD = CURRECHOLD.get(); });
  CURRECORD = work.get();
  EXPRHANDLER->EXPRESSIONASVARIANT(key);
  return key.GETSTRING();
}

// ------------------------------------------------------------------ locate

namespace {

// The field names of a ";"-separated list, trimmed, every one of them.
std::vector<std::string> field_names(std::string_view list) {
  std::vector<std::string> out;
  int32_t pos = 1;
  while (pos <= static_cast<int32_t>(list.size())) {
    const int32_t before = pos;
    out.push_back(Morvane6DBF::ZKEXTRACTFIELDNAME(list, pos));
    if (pos <= before) break;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// For each byte c, the bytes that the ISO table upper-cases to c, ascending.
const std::array<std::vector<uint8_t>, 256>& case_variants() {
  static const auto table = [] {
    std::array<std::vector<uint8_t>, 256> t;
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      t[static_cast<unsigned char>(Text::IsoUpperCase(one)[0])].push_back(static_cast<uint8_t>(b));
    }
    return t;
  }();
  return table;
}

// The keys a locate through a tag must look at are the strings whose byte i is one of
// CHOICES[i] (the case variants of the wanted text, or its own bytes). Given the first
// bytes P of a key, next_variant tells whether P is such a string (MATCH), and
// otherwise gives the smallest such string above P, where the tag is sought next:
// keys between two variants are passed by one seek instead of one read each. False
// when no variant lies above P.
bool next_variant(const std::vector<std::vector<uint8_t>>& choices, std::string_view p, bool& match,
                  std::string& next) {
  const size_t n = choices.size();
  auto byte_at = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  auto least_from = [&](size_t i) {
    for (; i < n; ++i) next.push_back(static_cast<char>(choices[i].front()));
  };
  size_t i = 0;
  while (i < n && i < p.size() &&
         std::binary_search(choices[i].begin(), choices[i].end(), byte_at(i)))
    ++i;
  match = i == n;
  if (match) return true;
  next.assign(p.substr(0, i));
  if (i >= p.size()) {
    least_from(i);
    return true;
  }
  // The lowest choice above byte j at the last position j <= i that has one.
  for (size_t j = i + 1; j-- > 0;) {
    auto above = std::upper_bound(choices[j].begin(), choices[j].end(), byte_at(j));
    if (above == choices[j].end()) continue;
    next.assign(p.substr(0, j));
    next.push_back(static_cast<char>(*above));
    least_from(j + 1);
    return true;
  }
  return false;
}

// Whether the tag stores a text key as its bytes (no collation weights, no
// upper-casing, no collate table): only then do raw bounds frame its keys.
bool keys_are_text(ZKobjIndexTag& tag) {
  if (Morvane6Locale::PCOLLATETABLE) return false;
  const std::string probe = "Az~\xE9\xFF";
  TzkVariant key(Morvane6DBHandler::POOLKEYSIZE);
  key.PUTSTRING(probe);
  tag.ADJUSTVALUE(key, false);
  const std::string stored = key.GETSTRING();
  const size_t n = std::min(stored.size(), probe.size());
  return n > 0 && stored.compare(0, n, probe, 0, n) == 0;
}

}  // namespace

bool ZKO_dBHandler::locate_matches(const std::vector<std::string>& names,
                                   const std::vector<std::string>& wanted, bool insensitive,
                                   bool partial) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::string have = ZKSTRINGGET(names[i]);
    if (insensitive) have = Text::IsoUpperCase(have);
    if (partial && i + 1 == names.size() && have.size() > wanted[i].size())
      have.resize(wanted[i].size());
    if (have != wanted[i]) return false;
  }
  return true;
}

bool ZKO_dBHandler::ZKLOCATERECORD(std::string_view KEYFIELDS,
                                   const std::vector<Variant>& KEYVALUES, bool ISINSENSITIVE,
                                   bool ISPARTIAL, int32_t RECNUM) {
  // 1. A visible record to start from.
  ZKGETREC(TOP_RECORD);
  if (FILE_TOF && FILE_EOF) return false;
  // 2. The search image.
  // The values go through the fields' stored forms (widths, number and date forms), so
  // that each compares as the text the field reader gives for a record holding it.
  std::unique_ptr<char[]> image(new char[static_cast<size_t>(RECLEN) + 1]());
  ZKSTUFFABUFFER(image.get(), KEYFIELDS, KEYVALUES);
  const std::vector<std::string> names = field_names(KEYFIELDS);
  if (names.empty()) return false;
  std::vector<std::string> wanted;
  for (const std::string& n : names) {
    std::string w = string_in(image.get(), n);
    wanted.push_back(ISINSENSITIVE ? Text::IsoUpperCase(w) : w);
  }
  ZKobjIndexTag* const noted = INDEXMASTER;
  const bool ranged = noted && noted->GETRANGEACTIVE();
  bool found = false;
  // 3-4. A tag keyed on exactly the one wanted text field answers without a scan: its
  // entries from the upper-cased text up to the last key any case variant of it can
  // take hold every candidate; the lowest visible record among them is the scan's.
  ZKobjIndexTag* locate_tag = nullptr;
  if (!ranged && names.size() == 1 && ZKFIELDTYPE(ZKFIELDNO(names[0])) == 'C') {
    const std::string want = Text::UpperCase(names[0]);
    auto usable = [&](ZKobjIndexTag* t) {
      return t && t->EXPRHANDLR && t->FOREXPR.empty() && !t->UNIQUEKEY && t->ASCENDKEY &&
             t->KEYTYPE == 'C' && Text::UpperCase(Text::Trim(t->KEYEXPR)) == want &&
             keys_are_text(*t);
    };
    if (usable(noted)) locate_tag = noted;
    for (int32_t n = 1; !locate_tag; ++n) {
      ZKobjIndexTag* t = ZKINDEXPOINTER(n);
      if (!t) break;
      if (usable(t)) locate_tag = t;
    }
  }
  if (locate_tag) {
    found = locate_by_tag(*locate_tag, names, wanted, ISINSENSITIVE, ISPARTIAL, RECNUM);
    // The walk leaves the tag where its last seek ended: the noted tag is positioned
    // on the current record again before the record is read through it.
    INDEXMASTER = noted;
    if (noted) noted->TAGOPEN(1);
    if (found) ZKGETREC(RECNUMBER);
    return found;
  }
  // 5. The scan, in natural order through the cache unless a ranged tag limits it.
  const bool cache = CACHEREAD;
  if (!ranged) {
    INDEXMASTER = nullptr;
    ZKSETDBFCACHE(true);
  }
  {
    ScopeGuard::on_exit order_back([this, cache, noted] {
      ZKSETDBFCACHE(cache);
      INDEXMASTER = noted;
    });
    if (RECNUM == 0) {
      ZKGETREC(TOP_RECORD);
    } else {
      ZKGETREC(RECNUM);
      ZKGETREC(NEXT_RECORD);
    }
    int64_t moves = 0;
    while (!FILE_EOF) {
      bound_walk(moves);
      if (locate_matches(names, wanted, ISINSENSITIVE, ISPARTIAL)) {
        found = true;
        break;
      }
      ZKGETREC(NEXT_RECORD);
    }
  }
  // 6. The noted order again, synchronised on the record found.
  if (found) ZKGETREC(RECNUMBER);
  return found;
}

bool ZKO_dBHandler::locate_by_tag(ZKobjIndexTag& tag, const std::vector<std::string>& names,
                                  const std::vector<std::string>& wanted, bool insensitive,
                                  bool partial, int32_t after) {
  const std::string& text = wanted[0];
  // The bytes each position of a key may hold: the case variants of the wanted text's
  // letters (already upper-cased by the ISO table, under which y has three), or the
  // text's own bytes.
  std::vector<std::vector<uint8_t>> choices;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (insensitive)
      choices.push_back(case_variants()[u]);
    else
      choices.push_back({u});
  }
  INDEXMASTER = &tag;
  tag.TAGOPEN(1);
  auto key = GETKEYFROMPOOL();
  ScopeGuard::on_exit pooled([this, &key] { RETURNKEYTOPOOL(std::move(key)); });
  // Seeks find the first key at or above a text.
  std::optional<ScopeGuard::restore_value<bool>> partial_seek;
  if (tag.OWNER) partial_seek.emplace(tag.OWNER->EXACT, false);
  auto seek = [&](const std::string& from) {
    key->CLEAR();
    key->PUTSTRING(from);
    key->TAG = -1;
    int32_t r = tag.KEYFIND(*key);
    if (r <= 0 && !tag.TAGEOF) r = tag.KEYREAD(SAME_RECORD);
    return r;
  };
  std::string from;
  for (const auto& c : choices) from.push_back(static_cast<char>(c.front()));
  int32_t r = seek(from);
  int32_t best = 0;
  const bool keep_deleted = USEDELETEDREC;
  while (r > 0 && !tag.TAGEOF) {
    const std::string k = tag.CURKEYINFO ? tag.CURKEYINFO->GETSTRING() : std::string();
    bool match = false;
    if (!next_variant(choices, k, match, from)) break;
    if (!match) {
      r = seek(from);
      continue;
    }
    // A whole value matches only a key that is the text and blanks.
    bool candidate = r > after && (best == 0 || r < best);
    if (candidate && !partial)
      for (size_t i = text.size(); i < k.size() && candidate; ++i)
        candidate = static_cast<unsigned char>(k[i]) <= ' ';
    if (candidate) {
      // The record as the scan would see it: visible and matching.
      INDEXMASTER = nullptr;
      read_physical(r);
      INDEXMASTER = &tag;
      const bool visible = (!ZKDELFLAG() || keep_deleted) && ZKTESTFILTER();
      if (visible && locate_matches(names, wanted, insensitive, partial)) best = r;
    }
    r = tag.KEYREAD(NEXT_RECORD);
  }
  if (best == 0) return false;
  INDEXMASTER = nullptr;
  read_physical(best);
  return true;
}

// ------------------------------------------------------------------ record search

int32_t ZKO_dBHandler::match_field(const std::string& field_text, const search_terms& terms) const {
  const std::string& t = terms.text;
  // 1. A field shorter than the text.
  if (field_text.size() < t.size()) return 0;
  std::string f = field_text;
  // 2. Letter case.
  if (terms.ignore_case) f = Text::UpperCase(f);
  // 3. Question marks stand for any character.
  if (terms.question_marks)
    for (size_t k = 0; k < t.size(); ++k)
      if (t[k] == '?') f[k] = '?';
  // 4. Prefix match.
  if (terms.prefix) return f.compare(0, t.size(), t) == 0 ? 1 : 0;
  // 5. Anywhere, then the start and end conditions.
  if (t.empty()) return 0;
  size_t at = f.find(t);
  int32_t p = at == std::string::npos ? 0 : static_cast<int32_t>(at) + 1;
  if (p > 1 && !terms.free_start) p = 0;
  if (p > 0 && !terms.free_end) {
    size_t end = f.size();
    while (end > 0 && static_cast<unsigned char>(f[end - 1]) <= 32) --end;
    if (static_cast<int64_t>(end) > static_cast<int64_t>(t.size()) + p - 1) p = 0;
  }
  return p;
}

uint16_t ZKO_dBHandler::ZKSEARCHDBF(std::string_view S, uint16_t& FNUM, int32_t& FROMREC,
                                    int32_t TOREC) {
  // 1. Nothing to look for.
  if (FNUM > NUMFIELDS || S.empty()) return 0;
  // 2. The option bits, the comparison text and its flags.
  const uint16_t mode = SEARCHMODE;
  const bool single = FNUM != 0;
  search_terms terms;
  terms.ignore_case = (mode & 1) != 0;
  std::string s1 = terms.ignore_case ? Text::UpperCase(S) : std::string(S);
  std::string t = s1;
  bool prefix = (mode & 2) != 0;
  if (mode & 4) {
    const bool lead = !t.empty() && t.front() == '*';
    if (lead) t.erase(0, 1);
    const bool trail = !s1.empty() && s1.size() > 1 && s1.back() == '*' && !t.empty();
    if (trail) t.pop_back();
    terms.free_start = lead;
    terms.free_end = trail;
    terms.question_marks = !lead && s1.find('?') != std::string::npos;
    if (terms.free_start || terms.free_end || terms.question_marks) prefix = false;
  } else {
    terms.free_start = (mode & 32) == 0;
    terms.free_end = true;
    terms.question_marks = false;
  }
  terms.prefix = prefix;
  terms.text = t;
  double number = 0;
  const bool is_number = Numbers::TryStrToFloat(std::string(S), number);
  bool day_known = false;
  int32_t day = -1;
  const bool logical = !S.empty() && std::string_view(Morvane6Globals::LOGICALTRUE).find(S[0]) !=
                                         std::string_view::npos;
  // 3. The start report.
  ZKSTATUSUPDATE(Morvane6Globals::STATUSSTART, Morvane6Globals::STATUSSEARCH, NUMRECS);
  int32_t counter = 1;
  // 4. The order and state of the search.
  const int32_t noted_rec = RECNUMBER;
  ZKobjIndexTag* const noted_tag = INDEXMASTER;
  const bool cache = CACHEREAD;
  // A search that raises still gives back the order, the cache and the state, and
  // ends its progress reports.
  auto restore = [&]() {
    DSTATE = dbBrowse;
    ZKSETDBFCACHE(cache);
    INDEXMASTER = noted_tag;
  };
  uint16_t result = 0;
  try {
    if ((mode & 8) == 0 && USEDELETEDREC) DSTATE = dbIndex;
    if ((mode & 16) == 0) INDEXMASTER = nullptr;
    if (!INDEXMASTER) ZKSETDBFCACHE(true);
    // 5. The first record after FROMREC.
    if (FROMREC == 0) {
      ZKGETREC(TOP_RECORD);
    } else {
      ZKGETREC(FROMREC);
      ZKSKIP(1);
    }
    // 6. Record by record, field by field.
    const uint16_t first = single ? FNUM : 1;
    const uint16_t last = single ? FNUM : static_cast<uint16_t>(NUMFIELDS);
    int64_t moves = 0;
    while (!FILE_EOF && (TOREC == 0 || RECNUMBER <= TOREC) && result == 0) {
      for (uint16_t n = first; n <= last && result == 0; ++n) {
        FNUM = n;
        int32_t m = 0;
        switch (ZKFIELDTYPE(n)) {
          case 'C':
            m = match_field(ZKFIELDGETN(n), terms);
            break;
          case 'N':
          case 'F':
            if (is_number && static_cast<double>(ZKNUMBERGETN(n)) == number) m = 1;
            break;
          case 'D':
            if (!day_known) {
              day_known = true;
              day = -1;
              if (S[0] >= '0' && S[0] <= '9') {
                try {
                  day = Morvane6Dates::DBFDATE->CTOD(std::string(S));
                } catch (const std::exception&) {
                  day = -1;
                }
              }
            }
            if (ZKDATEGETN(n) == day) m = 1;
            break;
          case 'L':
            if (single && ZKLOGICGETN(n) == logical) m = 1;
            break;
          case 'M': {
            const int32_t size = ZKMEMOSIZEN(n);
            if (size > 0 && !t.empty()) {
              std::string memo(static_cast<size_t>(size) + 1, '\0');
              int32_t cb = size;
              ZKMEMOLOADN(n, memo.data(), cb);
              memo.resize(static_cast<size_t>(std::max(cb, 0)));
              std::string hay = terms.ignore_case ? Text::UpperCase(memo) : memo;
              size_t at = hay.find(t);
              if (at != std::string::npos)
                m = at + 1 > 65535 ? 65535 : static_cast<int32_t>(at + 1);
            }
            break;
          }
          default:
            break;
        }
        if (m > 0) result = static_cast<uint16_t>(std::min(m, 65535));
      }
      if (result == 0) {
        bound_walk(moves);
        ++counter;
        ZKSTATUSUPDATE(Morvane6Globals::STATUSSEARCH, counter, 0);
        ZKGETREC(NEXT_RECORD);
      }
    }
  } catch (...) {
    restore();
    ZKSTATUSUPDATE(Morvane6Globals::STATUSSTOP, counter, 0);
    throw;
  }
  // 7. The order and the cache back.
  restore();
  // 8. The record found, or the one before.
  if (result > 0) {
    FROMREC = RECNUMBER;
    ZKGETREC(FROMREC);
  } else if (noted_rec > 0) {
    ZKGETREC(noted_rec);
  }
  // 9. The end report.
  ZKSTATUSUPDATE(Morvane6Globals::STATUSSTOP, counter, 0);
  return result;
}

// ------------------------------------------------------------------ index position

double ZKO_dBHandler::ZKGETINDEXPERCENT(int32_t RECN, bool EXACT) {
  if (RECNUMBER != RECN) ZKGETREC(RECN);
  if (!INDEXMASTER) return 0;
  if (!EXACT) return INDEXMASTER->GETKEYPERCENT(RECN, EXACT);
  ZKLOCKACTIVEINDEX();
  double r = 0;
  try {
    r = INDEXMASTER->GETKEYPERCENT(RECN, EXACT);
  } catch (...) {
    ZKUNLOCKACTIVEINDEX();
    throw;
  }
  ZKUNLOCKACTIVEINDEX();
  return r;
}

void ZKO_dBHandler::ZKSETINDEXPERCENT(double APCT, bool EXACT) {
  if (!INDEXMASTER) return;
  if (EXACT) ZKLOCKACTIVEINDEX();
  try {
    const int32_t r = INDEXMASTER->SETKEYPERCENT(APCT, EXACT);
    ZKGETREC(r);
  } catch (...) {
    if (EXACT) ZKUNLOCKACTIVEINDEX();
    throw;
  }
  if (EXACT) ZKUNLOCKACTIVEINDEX();
  ZKGETREC(SAME_RECORD);
}
