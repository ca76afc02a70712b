// The index file formats, as one table: for each the extension that names its files,
// whether a file holds one tag or several, what a tag of it keeps, and how a file object
// of it is opened or created. The table handler and the dataset ask this table rather
// than naming a format's class: a file name's extension finds its format
// (format_of_extension), an open file object tells its own (format_of).
//
// The memory index holds no file and is not a format here.
//
// The table is constant data: any thread may ask it. The file objects its routines make
// are the caller's, used as each format's header describes.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "tableengine/index/Morvane6Index.h"

namespace Morvane6IndexFormats {

struct index_format {
  // The format's name in upper case, as messages give it.
  std::string_view name;
  // The extension of its files in lower case, with the dot.
  std::string_view extension;
  // A compound file of named tags; otherwise the file is its one tag, named after it.
  bool multiple_tags;
  // Whether a tag keeps a FOR condition; a file that cannot is given none.
  bool keeps_for;
  // Whether a tag added to the file takes its collation from
  // Morvane6CDX::ZKBYTCDXCOLLATEINFO, which the builder then sets first.
  bool takes_collation;
  // The format's file class: its constructor (table, name, read-write, shared, create,
  // overwrite), which raises what that constructor raises.
  std::unique_ptr<ZKobjIndexFile> (*construct)(ZKO_dBaseFld* table, std::string_view file_name,
                                               bool read_write, bool shared, bool create,
                                               bool overwrite);
  // Whether FILE is an object of this format.
  bool (*is_of)(const ZKobjIndexFile& file);
  // Writes what the object holds of its file besides its tags' paths (a compound tag,
  // a changed header), so that a copy of the file has every tag; nil where the paths
  // are all.
  void (*write_state)(ZKobjIndexFile& file);

  // The file FILE_NAME of TABLE (not owned) opened as it is; a missing one gives an
  // object with CREATEOK false.
  std::unique_ptr<ZKobjIndexFile> open(ZKO_dBaseFld* table, std::string_view file_name,
                                       bool read_write, bool shared) const {
    return construct(table, file_name, read_write, shared, false, false);
  }
  // The file FILE_NAME of TABLE (not owned) for a tag to be added: a single-tag file
  // made anew over any file of the name, a compound file made when missing and else
  // opened with the tags it has.
  std::unique_ptr<ZKobjIndexFile> create(ZKO_dBaseFld* table, std::string_view file_name,
                                         bool read_write, bool shared) const {
    return construct(table, file_name, read_write, shared, true, !multiple_tags);
  }
};

// Every format, in the order a listing of a directory's index files gives them.
std::span<const index_format> formats();
// The formats a table's production index may have, in the order its file is looked for.
std::span<const index_format* const> production_formats();
// The format whose extension is EXTENSION (with its dot, letter case ignored); nil for
// any other extension and for none.
const index_format* format_of_extension(std::string_view extension);
// The format of the file object FILE; nil for one of no file format (a memory index).
const index_format* format_of(const ZKobjIndexFile& file);

}  // namespace Morvane6IndexFormats
