/*
 * Holds one constant table with an entry for each of the four index file formats, and answers
 * lookups on it. Each entry pairs a format's flags with three routines: one that builds its file
 * class, one that tests an object's dynamic type, and, for the compound formats only, one that
 * writes pending state. Lookups walk the table in order and return the first match, or null when
 * nothing matches.
 */
#include "tableengine/index/Morvane6IndexFormats.h"

#include <array>

#include "classlib/Text.h"
#include "tableengine/index/Morvane6CDX.h"
#include "tableengine/index/Morvane6MDX.h"
#include "tableengine/index/Morvane6NDX.h"
#include "tableengine/index/Morvane6NTX.h"

namespace Morvane6IndexFormats {
namespace {

template <typename File>
std::unique_ptr<ZKobjIndexFile> construct_as(ZKO_dBaseFld* table, std::string_view name,
                                             bool read_write, bool shared, bool create,
                                             bool overwrite) {
  return std::make_unique<File>(table, name, read_write, shared, create, overwrite);
}

// dynamic_cast also matches a class derived from File, so format_of returns the first entry in
// table order that fits.
template <typename File>
bool is_a(const ZKobjIndexFile& file) {
  return dynamic_cast<const File*>(&file) != nullptr;
}

// The static_cast takes FILE to be a CDX object, as the table entry holding this writer describes.
void write_cdx_state(ZKobjIndexFile& file) {
  auto& cdx = static_cast<ZKobjCDXFile&>(file);
  if (cdx.COMPOUNDTAG) cdx.COMPOUNDTAG->TAGFLUSH();
}

void write_mdx_state(ZKobjIndexFile& file) {
  auto& mdx = static_cast<ZKobjMDXFile&>(file);
  // The header is written only when MDXCHANGED is set, and the flag is cleared afterwards.
  if (mdx.MDXCHANGED) mdx.write_header_state();
  mdx.MDXCHANGED = false;
}

// name, extension, multiple tags, keeps FOR, takes collation, class, state writer
constexpr std::array<index_format, 4> kFormats = {{
    {"CDX", ".cdx", true, true, true, construct_as<ZKobjCDXFile>, is_a<ZKobjCDXFile>,
     write_cdx_state},
    {"MDX", ".mdx", true, true, false, construct_as<ZKobjMDXFile>, is_a<ZKobjMDXFile>,
     write_mdx_state},
    {"NDX", ".ndx", false, false, false, construct_as<ZKobjNDXFile>, is_a<ZKobjNDXFile>, nullptr},
    {"NTX", ".ntx", false, true, false, construct_as<ZKobjNTXFile>, is_a<ZKobjNTXFile>, nullptr},
}};

// A table marked as having a production index finds an MDX file before a CDX one.
constexpr std::array<const index_format*, 2> kProduction = {&kFormats[1], &kFormats[0]};
// These checks fail the build if the table is reordered so that kProduction no longer names MDX
// then CDX, both compound.
static_assert(kProduction[0]->extension == ".mdx" && kProduction[1]->extension == ".cdx");
static_assert(kProduction[0]->multiple_tags && kProduction[1]->multiple_tags);

}  // namespace

std::span<const index_format> formats() { return kFormats; }

std::span<const index_format* const> production_formats() { return kProduction; }

// The extension comparison ignores letter case, so ".CDX" finds the CDX entry.
const index_format* format_of_extension(std::string_view extension) {
  for (const index_format& f : kFormats)
    if (Text::SameText(f.extension, extension)) return &f;
  return nullptr;
}

const index_format* format_of(const ZKobjIndexFile& file) {
  for (const index_format& f : kFormats)
    if (f.is_of(file)) return &f;
  return nullptr;
}

}  // namespace Morvane6IndexFormats
