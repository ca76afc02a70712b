// A set of files replaced together under an intent file (file_set_swap) and the
// settling of an intent left by a process that died.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6DiskHandler.h"
#include "tableengine/Morvane6System.h"

namespace Morvane6DiskHandler {

namespace {

using namespace Morvane6Constants;

// Intent file layout (all text but the separators):
//   0  "SWAP1 "   6  state: 'B' the set is being built, 'C' complete, to be moved
//   7  '\n', then the pair count in decimal and NUL
//   per pair: device NUL inode NUL new name NUL final name NUL (device and inode of the
//             new file, in decimal; 0 0 while building)
//   then 16 hex digits: FNV-1a (64 bits) of every byte before them except the state
//   byte, and '\n'. Bytes after that are ignored.
// The intent is rewritten whole by one write; a check that fails means it was cut
// short while being written, before any file was moved.
constexpr char kMagic[] = "SWAP1 ";
constexpr size_t kStateAt = 6;
constexpr char kBuilding = 'B';
constexpr char kComplete = 'C';
constexpr size_t kChecksumDigits = 16;
// Intents are a few hundred bytes; anything past this is not one of ours.
constexpr int64_t kLongestIntent = 1 << 20;

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (k == kStateAt) continue;
    h ^= static_cast<uint8_t>(bytes[k]);
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex16(uint64_t v) {
  char buf[kChecksumDigits + 1];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

struct intent_record {
  char state = 0;
  file_set_swap::pairs pairs;
  std::vector<std::pair<uint64_t, uint64_t>> ids;
};

std::string encode(char state, const file_set_swap::pairs& pairs,
                   const std::vector<std::pair<uint64_t, uint64_t>>& ids) {
  std::string out = kMagic;
  out += state;
  out += '\n';
  out += std::to_string(pairs.size());
  out += '\0';
  for (size_t k = 0; k < pairs.size(); ++k) {
    const auto id = k < ids.size() ? ids[k] : std::pair<uint64_t, uint64_t>(0, 0);
    out += std::to_string(id.first);
    out += '\0';
    out += std::to_string(id.second);
    out += '\0';
    out += pairs[k].first;
    out += '\0';
    out += pairs[k].second;
    out += '\0';
  }
  out += hex16(fnv1a(out));
  out += '\n';
  return out;
}

// False for bytes that are not a whole intent of this engine.
bool decode(const std::string& bytes, intent_record& rec) {
  size_t at = sizeof kMagic - 1;
  if (bytes.compare(0, at, kMagic) != 0 || bytes.size() < at + 2) return false;
  rec.state = bytes[at];
  if (rec.state != kBuilding && rec.state != kComplete) return false;
  at += 2;
  auto field = [&](std::string& out) {
    const size_t end = bytes.find('\0', at);
    if (end == std::string::npos) return false;
    out.assign(bytes, at, end - at);
    at = end + 1;
    return true;
  };
  auto number = [&](uint64_t& out) {
    std::string text;
    if (!field(text) || text.empty() || text.size() > 20) return false;
    out = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t count = 0;
  if (!number(count) || count > bytes.size()) return false;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::string from;
    std::string to;
    if (!number(dev) || !number(ino) || !field(from) || !field(to)) return false;
    if (from.empty() || to.empty()) return false;
    rec.pairs.emplace_back(from, to);
    rec.ids.emplace_back(dev, ino);
  }
  if (bytes.size() < at + kChecksumDigits) return false;
  return bytes.compare(at, kChecksumDigits, hex16(fnv1a(bytes.substr(0, at)))) == 0;
}

bool identity(const std::string& name, std::pair<uint64_t, uint64_t>& id) {
  struct stat st {};
  if (Morvane6System::sys_calls().stat(name.c_str(), &st) != 0) return false;
  id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool cannot_exchange() { return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP; }

void unlink_quietly(const std::string& name) {
  Morvane6System::sys_calls().unlink(name.c_str());
}

// A new file of the set and the scratch files that create_beside made beside it (a
// rebuild of the new file staged next to it): none of them is anybody else's.
void remove_new_file(const std::string& name) {
  unlink_quietly(name);
  const std::string dir = Morvane6Tools::extract_file_path(name);
  const std::string prefix = "." + Morvane6Tools::extract_file_name(name) + ".";
  constexpr std::string_view kSuffix = ".tmp";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > prefix.size() + kSuffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
        n.compare(n.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
      unlink_quietly(dir + n);
  }
}

}  // namespace

file_set_swap::file_set_swap(std::string ANCHOR)
    : intent_(ZKGETEXPANDEDFILE(ANCHOR) + ".swap") {}

file_set_swap::~file_set_swap() {
  if (!done_ && !committed_) {
    for (size_t k = 0; k < pairs_.size(); ++k)
      if (k < made_.size() && made_[k]) remove_new_file(pairs_[k].first);
    if (file_) remove_intent();
  }
  file_.reset();
}

void file_set_swap::prepare(const pairs& PAIRS) {
  if (!file_) {
    auto file = std::make_unique<ZKO_DiskFile>(intent_, true, false);
    // Made new and held under the exclusive share lock, which tells a later opener
    // that this swap is live.
    file->create_new();
    file_ = std::move(file);
  }
  pairs_ = PAIRS;
  made_.assign(pairs_.size(), false);
  ids_.clear();
  write_intent(kBuilding);
}

void file_set_swap::made(const std::string& NEWNAME) {
  for (size_t k = 0; k < pairs_.size(); ++k)
    if (pairs_[k].first == NEWNAME) made_[k] = true;
}

void file_set_swap::commit() {
  ids_.clear();
  for (const auto& p : pairs_) {
    std::pair<uint64_t, uint64_t> id;
    if (!identity(p.first, id)) throw EMorvaneError(ZKERRNOSUCHFILE, p.first);
    ids_.push_back(id);
  }
  write_intent(kComplete);
  committed_ = true;
}

void file_set_swap::write_intent(char state) {
  const std::string bytes = encode(state, pairs_, ids_);
  file_->ZKWRITE(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (Morvane6System::ZKSYSTRUNCATE(file_->FILEHANDLE(), static_cast<int64_t>(bytes.size())) != 0)
    throw EMorvaneError("Error in Truncate of file %s", intent_);
  file_->ZKFLUSH();
}

void file_set_swap::remove_intent() {
  unlink_quietly(intent_);
  file_.reset();
}

void file_set_swap::move_all() {
  swapped_.assign(pairs_.size(), false);
  for (size_t k = 0; k < pairs_.size(); ++k) {
    const std::string& from = pairs_[k].first;
    const std::string& to = pairs_[k].second;
    if (Morvane6System::exchange_names(from, to)) {
      swapped_[k] = true;
      continue;
    }
    if (cannot_exchange() && Morvane6System::sys_calls().rename(from.c_str(), to.c_str(), 0) == 0)
      continue;
    // Back to the old set, newest move first. A file that replaced its old one (no
    // exchange) cannot be put back: the intent then stays for the next open to finish.
    bool restored = true;
    for (size_t j = k; j-- > 0;) {
      if (!swapped_[j] || !Morvane6System::exchange_names(pairs_[j].first, pairs_[j].second)) {
        restored = false;
        break;
      }
      swapped_[j] = false;
    }
    if (restored) {
      remove_intent();
      done_ = true;
    }
    throw EMorvaneError(ZKERRRENAMEFAILED, from);
  }
}

void file_set_swap::finish() {
  for (size_t k = 0; k < pairs_.size(); ++k)
    if (k < swapped_.size() && swapped_[k]) unlink_quietly(pairs_[k].first);
  remove_intent();
  done_ = true;
}

void settle_file_set_swap(const std::string& ANCHOR) {
  const std::string anchor = ZKGETEXPANDEDFILE(ANCHOR);
  const std::string intent = anchor + ".swap";
  if (!Morvane6System::file_exists(intent)) return;
  ZKO_DiskFile file(intent, true, false);
  try {
    // The exclusive share lock is refused while the process that runs the swap lives.
    file.ZKRESET();
  } catch (const EMorvaneError&) {
    throw EMorvaneError(ZKERRRESETFAILED, anchor);
  }
  const int64_t size = file.ZKFILESIZE();
  if (size > kLongestIntent) return;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (file.ZKREAD(0, bytes.data(), static_cast<uint32_t>(size)) < size) return;
  intent_record rec;
  if (!decode(bytes, rec)) {
    // Ours but cut short while being written (empty when the process died between
    // making it and writing it): nothing had been moved yet. A file that is not ours
    // at all stays.
    const size_t magic = sizeof kMagic - 1;
    if (std::string_view(kMagic, magic).substr(0, std::min(magic, bytes.size())) ==
        std::string_view(bytes).substr(0, magic))
      unlink_quietly(intent);
    return;
  }
  if (rec.state == kBuilding) {
    for (const auto& p : rec.pairs) remove_new_file(p.first);
    unlink_quietly(intent);
    return;
  }
  for (size_t k = 0; k < rec.pairs.size(); ++k) {
    const std::string& from = rec.pairs[k].first;
    const std::string& to = rec.pairs[k].second;
    std::pair<uint64_t, uint64_t> at_final{};
    std::pair<uint64_t, uint64_t> at_temp{};
    const bool final_there = identity(to, at_final);
    const bool temp_there = identity(from, at_temp);
    if (final_there && at_final == rec.ids[k]) {
      // Moved already; the temporary name holds the replaced file, if anything.
      if (temp_there) unlink_quietly(from);
      continue;
    }
    if (!temp_there || at_temp != rec.ids[k]) continue;  // neither name has the new file
    bool moved = final_there && Morvane6System::exchange_names(from, to);
    if (moved) {
      unlink_quietly(from);
      continue;
    }
    if ((!final_there || cannot_exchange()) &&
        Morvane6System::sys_calls().rename(from.c_str(), to.c_str(), 0) == 0)
      continue;
    throw EMorvaneError(ZKERRRENAMEFAILED, from);
  }
  unlink_quietly(intent);
}

}  // namespace Morvane6DiskHandler
