// The memory index: an index file without a disk file whose pages are memory buffers,
// for an ordering that needs no file. Its one tag is an ordinary compact-format tag
// (ZKobjCDXTag), so its pages have exactly the compact page layout. A page number is
// the position of its buffer: a tag's header takes two numbers (the 1024-byte header
// whole in the first buffer, the second left empty), its root and further pages one
// each. Nothing is enciphered, locked or ever written to disk, and no other program can
// change it (EXTERNALCHANGE is false).
//
// Use: ZKobjMIXFile file(table, "name"); set Morvane6CDX::ZKBYTCDXCOLLATEINFO; then
// file.ADDTAG(...) builds the tag from the records the table currently shows, in its
// current reading order. The generic tag and file then drive it like any index.
//
// Threads: used by one thread at a time with its table.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6Index.h"

// One page buffer. It only grows, to the largest write it has seen.
class ZKobjMemBufr : public TObject {
 public:
  ZKobjMemBufr() = default;
  ZKobjMemBufr(const ZKobjMemBufr&) = delete;
  ZKobjMemBufr& operator=(const ZKobjMemBufr&) = delete;

  // The first SIZE bytes into PAGE; false when fewer were ever written.
  bool GETFROMBUFFER(void* PAGE, int32_t SIZE) const;
  // SIZE bytes from PAGE, growing the buffer first when it is smaller; true.
  bool PUTINBUFFER(const void* PAGE, int32_t SIZE);

  int32_t BUFSIZE = 0;
  std::unique_ptr<uint8_t[]> BUFPNTR;
};

class ZKobjMIXFile : public ZKobjIndexFile {
 public:
  // PDB: the table (not owned, may be nil); FN: the index name, kept upper-cased.
  ZKobjMIXFile(ZKO_dBaseFld* PDB, std::string_view FN);
  ~ZKobjMIXFile() override;

  // Creates the tag (collation from ZKBYTCDXCOLLATEINFO), builds it and closes it, so
  // that its pages and header are in the buffers. The build's errors pass through, and
  // the tag is then dropped again. A second tag continues after the existing buffers.
  bool ADDTAG(std::string_view ITN, std::string_view KEYEXP, std::string_view FOREXP, bool ASCND,
              bool UNIQ) override;
  // Builds every tag again from the records the table has now, each with its key, FOR
  // condition, order, unique flag and collation, into new buffers: the tags are kept
  // current by the table's writes, but PACK and ZAP renumber or drop every record at
  // once. The tag objects are replaced, so a caller selects its tag again by name. A
  // build's errors pass through; the tags built before it stay.
  void REINDEX() override;
  // A new empty buffer; its position.
  int32_t GETAVAILPAGE() override;
  // NEXTAVAIL := the number of buffers.
  int32_t RESETAVAILPAGE() override;
  // Buffer BLOK; false for a number that has no buffer or a buffer shorter than SIZE.
  bool PAGEREAD(int64_t BLOK, void* PAGE, int32_t SIZE) override;
  // The first SIZE bytes of buffer BLOK where they lie, valid until the next PAGEWRITE
  // or GETAVAILPAGE; nil where PAGEREAD would fail.
  virtual const uint8_t* page_view(int64_t BLOK, int32_t SIZE) const;
  // Into buffer BLOK; false for a number that has no buffer.
  bool PAGEWRITE(int64_t BLOK, const void* PAGE, int32_t SIZE) override;
  // True: only this object writes its buffers.
  bool pages_stay_current() override;
  // No limit: every interior page stays decoded once a seek has passed it. They are a
  // thirtieth of the keys or less, and a seek then decodes only its leaf.
  int64_t kept_interior_entries() const override;
  void prefetch_page(int64_t BLOK) const override;

  TzkCollection<ZKobjMemBufr> MEMCOLL;

 private:
  // Where each buffer's bytes lie and how many, beside MEMCOLL: a seek finds a page in
  // one look instead of through its buffer object. Made when a seek first asks (building
  // an index needs none), then kept with the buffers.
  struct view {
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
  };
  const std::vector<view>& views() const;
  mutable std::vector<view> views_;
  mutable bool views_made_ = false;
};
