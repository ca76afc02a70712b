// Damaged pages and headers of the four index formats, from an engine-made seed file:
// a fixed pseudo-random sequence of damages (links made to name a page twice, the page
// itself, the root, another page, a page past the end; bytes of pages and headers
// changed; pages copied over others; the file cut), each case then opened, walked both
// ways, counted, searched, appended to and rewritten, closed and walked again. Each
// case runs in a child process with a clock. It must end in success or an engine error
// (the corruption message for what the engine sees as damage), never in a walk without
// end, a foreign exception or a sanitizer report; and a call that reports the file as
// corrupted leaves it as it was before that call.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "IndexDamageSupport.h"

namespace {

using damagetest::IndexFormat;
using damagetest::PageInfo;
using indextest::IndexedTable;
using tabletest::ScratchDir;

constexpr int32_t kRows = 200;
constexpr int kCasesPerFormat = 120;
constexpr unsigned kSeconds = 30;
constexpr size_t kWalkLimit = 50 * kRows;

class Damager {
 public:
  Damager(const IndexFormat& format, std::vector<uint8_t>& bytes,
          const std::vector<PageInfo>& pages, uint32_t seed)
      : format_(format), bytes_(bytes), pages_(pages), rng_(seed) {
    for (const PageInfo& p : pages_)
      if (p.interior) interior_.push_back(&p);
  }

  // One to three damages; a description of them.
  std::string damage() {
    std::string what;
    const int n = 1 + static_cast<int>(rng_() % 3);
    for (int k = 0; k < n && !bytes_.empty(); ++k) what += one() + "; ";
    return what;
  }

 private:
  uint32_t pick(uint32_t n) { return n == 0 ? 0 : rng_() % n; }

  int32_t pages_in_file() const {
    return static_cast<int32_t>(bytes_.size() / static_cast<size_t>(format_.page_bytes));
  }
  uint32_t page_link(int64_t page_index) const {
    return static_cast<uint32_t>(page_index * format_.page_bytes / format_.unit);
  }

  void put(size_t at, int size, uint32_t value) {
    if (at + static_cast<size_t>(size) > bytes_.size()) return;
    if (size == 1) bytes_[at] = static_cast<uint8_t>(value);
    if (size == 2) Morvane6Tools::put_le16(&bytes_[at], static_cast<uint16_t>(value));
    if (size == 4) Morvane6Tools::put_le32(&bytes_[at], value);
  }

  uint32_t interesting() {
    static const uint32_t values[] = {0,      1,       2,          3,           0x7F,
                                      0x80,   0xFF,    0x100,      0x7FFF,      0x8000,
                                      0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    if (pick(4) == 0) return static_cast<uint32_t>(rng_());
    return values[pick(sizeof values / sizeof values[0])];
  }

  std::string one() {
    const uint32_t kind = pick(9);
    if (kind <= 3 && !interior_.empty()) {
      const PageInfo& p = *interior_[pick(static_cast<uint32_t>(interior_.size()))];
      const size_t j = pick(static_cast<uint32_t>(p.link_at.size()));
      uint32_t to = 0;
      std::string what;
      switch (kind) {
        case 0:  // another entry's child
          to = static_cast<uint32_t>(p.children[pick(static_cast<uint32_t>(p.children.size()))]);
          what = "child named twice";
          break;
        case 1:  // itself or the root
          to = static_cast<uint32_t>(pick(2) ? p.page : pages_.front().page);
          what = "page or root named";
          break;
        case 2: {  // any page of the file, the header, the end or far out
          const int32_t in_file = pages_in_file();
          const uint32_t choice = pick(5);
          to = choice == 0   ? 0
               : choice == 1 ? page_link(in_file)
               : choice == 2 ? interesting()
                             : page_link(pick(static_cast<uint32_t>(in_file) + 1));
          what = "link to another page";
          break;
        }
        default: {  // two entries swapped
          const size_t i = pick(static_cast<uint32_t>(p.link_at.size()));
          to = static_cast<uint32_t>(p.children[i]);
          damagetest::put_link(format_, bytes_, p.link_at[i], static_cast<uint32_t>(p.children[j]));
          what = "children swapped";
          break;
        }
      }
      damagetest::put_link(format_, bytes_, p.link_at[j], to);
      return what + Format(" at %d", static_cast<int32_t>(p.link_at[j]));
    }
    if (kind == 4 || kind == 5) {
      // A field of a page's or a header's first bytes.
      const size_t page = pick(static_cast<uint32_t>(pages_in_file()));
      const size_t at = page * static_cast<size_t>(format_.page_bytes) + pick(24);
      const int size = kind == 4 ? 2 : 4;
      put(at, size, interesting());
      return Format("field at %d", static_cast<int32_t>(at));
    }
    if (kind == 6) {
      const uint32_t n = 1 + pick(8);
      for (uint32_t k = 0; k < n; ++k) put(pick(static_cast<uint32_t>(bytes_.size())), 1, rng_());
      return "bytes changed";
    }
    if (kind == 7) {
      const size_t size = static_cast<size_t>(format_.page_bytes);
      const size_t from = pick(static_cast<uint32_t>(pages_in_file())) * size;
      const size_t to = pick(static_cast<uint32_t>(pages_in_file())) * size;
      if (from + size <= bytes_.size() && to + size <= bytes_.size())
        std::copy(bytes_.begin() + static_cast<long>(from),
                  bytes_.begin() + static_cast<long>(from + size),
                  bytes_.begin() + static_cast<long>(to));
      return Format("page at %d copied to %d", static_cast<int32_t>(from),
                    static_cast<int32_t>(to));
    }
    const size_t cut = pick(static_cast<uint32_t>(bytes_.size()));
    bytes_.resize(pick(2) ? cut : cut / 512 * 512);
    return Format("cut at %d", static_cast<int32_t>(bytes_.size()));
  }

  const IndexFormat& format_;
  std::vector<uint8_t>& bytes_;
  const std::vector<PageInfo>& pages_;
  std::vector<const PageInfo*> interior_;
  std::mt19937 rng_;
};

// The operations of one case on the damaged file at PATH. Each call that raises the
// corruption message must have left the file as it was before the call; the first
// engine error ends the case.
int run_case(const IndexFormat& format, const ScratchDir& dir) {
  const std::string path = dir.file(format.file);
  IndexedTable table(dir.file("t.dbf"));
  std::unique_ptr<ZKobjIndexFile> file;
  std::vector<uint8_t> before = tabletest::read_all(path);
  // Runs CALL; on the corruption message the file object is let go (its destructor
  // writes nothing of a damaged file either) and the bytes compared.
  auto call = [&](const std::function<void()>& CALL) {
    before = tabletest::read_all(path);
    try {
      CALL();
    } catch (const EMorvaneError& e) {
      if (std::string(e.what()).find(" is corrupted") == std::string::npos) throw;
      table.index = nullptr;
      file.reset();
      if (tabletest::read_all(path) != before) {
        fprintf(stderr, "written after: %s\n", e.what());
        return damagetest::kWritten;
      }
      return damagetest::kRefused;
    }
    return damagetest::kSucceeded;
  };
  auto walks = [&](int& code) {
    ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
    bool endless = false;
    damagetest::bounded_walk(tag, kWalkLimit, endless);
    if (!endless) damagetest::bounded_walk_back(tag, kWalkLimit, endless);
    if (endless) code = damagetest::kWalkEndless;
  };
  int code = damagetest::kSucceeded;
  std::vector<std::function<void()>> steps;
  steps.push_back([&] {
    file = damagetest::open_file(format, &table, path, false);
    if (!file->CREATEOK) throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, path);
    if (file->TAGCOUNT() == 0) throw EMorvaneError("no tag");
    table.index = file.get();
  });
  steps.push_back([&] { walks(code); });
  steps.push_back([&] {
    ZKobjIndexTag& tag = *file->TAGBYNUMBER(0);
    tag.TAGOPEN(0);
    TzkVariant lo(64), hi(64);
    lo.PUTSTRING("1");
    hi.PUTSTRING("6");
    tag.SETRANGE(&lo, true, &hi, true, true);
    tag.GETRANGECOUNT();
    tag.SETRANGE(nullptr, true, nullptr, true, true);
  });
  steps.push_back([&] {
    for (int32_t r : {1, kRows / 3, kRows}) {
      ZKobjIndexKeyData k(256);
      k.PUTSTRING(damagetest::seed_name(r));
      k.TAG = -1;
      file->TAGBYNUMBER(0)->KEYFIND(k);
    }
  });
  for (int32_t n = 0; n < 10; ++n)
    steps.push_back([&table, n] {
      table.append({n % 2 ? Format("0000%02d", n) : damagetest::seed_name(kRows + 1 + n)});
    });
  for (int32_t r = 1; r <= 8; ++r)
    steps.push_back([&table, r] { table.rewrite(r * 7 % kRows + 1, {Format("5%04d", r)}); });
  steps.push_back([&] {
    table.index = nullptr;
    file->close_tags();
    file.reset();
    file = damagetest::open_file(format, &table, path, false);
    if (!file->CREATEOK) throw EMorvaneError(Morvane6Constants::ZKERRINDEXCORRUPTED, path);
    table.index = file.get();
  });
  steps.push_back([&] { walks(code); });
  for (const auto& step : steps) {
    const int result = call(step);
    if (code != damagetest::kSucceeded) return code;
    if (result != damagetest::kSucceeded) return result;
  }
  table.index = nullptr;
  file->close_tags();
  return damagetest::kSucceeded;
}

TEST(IndexPageFuzz, DamagedPagesEndInSuccessOrAnErrorNeverInAHang) {
  for (const IndexFormat& format : damagetest::formats()) {
    SCOPED_TRACE(format.name);
    ScratchDir dir;
    const std::vector<uint8_t> seed = damagetest::build_seed(dir, format, kRows);
    const std::vector<uint8_t> table = tabletest::read_all(dir.file("t.dbf"));
    const std::vector<PageInfo> pages = damagetest::map_tree(format, dir);
    std::map<int, int> outcomes;
    for (int c = 0; c < kCasesPerFormat; ++c) {
      std::vector<uint8_t> bytes = seed;
      Damager damager(format, bytes, pages, 0xDA3A6E00u + static_cast<uint32_t>(c));
      const std::string what = damager.damage();
      tabletest::write_all(dir.file("t.dbf"), table);
      tabletest::write_all(dir.file(format.file), bytes);
      const int code = damagetest::run_in_child(kSeconds, [&] { return run_case(format, dir); });
      ++outcomes[code];
      const bool sound = code == damagetest::kSucceeded || code == damagetest::kRefused ||
                         code == damagetest::kOtherError;
      EXPECT_TRUE(sound) << "case " << c << " (" << what << "): " << damagetest::outcome_name(code)
                         << " (" << code << ")";
    }
    std::string summary;
    for (const auto& [code, n] : outcomes)
      summary += Format("%s %d; ", damagetest::outcome_name(code), n);
    // Most damage is seen; some (a changed key byte) reads as another key.
    EXPECT_GT(outcomes[damagetest::kRefused], kCasesPerFormat / 4) << summary;
    RecordProperty(format.name, summary);
  }
}

}  // namespace
