// Index files named to the handler that no format reads: a file that is there but of an
// extension no format has is refused in words that say so and name it, and only a file
// that is not there is reported as not found. A file of such an extension is not built
// either, and the files open stay so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HandlerTestSupport.h"

namespace {

using handlertest::error_of;

class IndexFileKindTest : public handlertest::HandlerTest {};

TEST_F(IndexFileKindTest, AFileOfAKindNoFormatReadsIsRefusedAsSuchAndAMissingOneAsNotFound) {
  auto t = open_six();
  // Something in each file, as another program's index file has.
  for (const char* name : {"fox.idx", "FOXUP.IDX", "made.xyz", "T2.Ndx_"})
    tabletest::write_all(dir_.file(name), std::vector<uint8_t>(1024, 0x5A));
  struct Case {
    const char* asked;    // the name given to the handler
    const char* on_disk;  // the file the message names
    const char* message;
  };
  const Case cases[] = {
      {"fox.idx", "fox.idx", "Index file %s is of a kind that cannot be read"},
      {"FOXUP.IDX", "FOXUP.IDX", "Index file %s is of a kind that cannot be read"},
      // Found whatever the case of its name, as every companion file.
      {"foxup.idx", "FOXUP.IDX", "Index file %s is of a kind that cannot be read"},
      {"made.xyz", "made.xyz", "Index file %s is of a kind that cannot be read"},
      {"T2.Ndx_", "T2.Ndx_", "Index file %s is of a kind that cannot be read"},
      {"missing.idx", "missing.idx", "File %s could not be found"},
      {"missing.xyz", "missing.xyz", "File %s could not be found"},
      {"missing.ntx", "missing.ntx", "File %s could not be found"},
      {"missing.cdx", "missing.cdx", "File %s could not be found"},
      {"missing", "missing.ndx", "File %s could not be found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(error_of([&] { t->ZKINDEX(dir_.file(c.asked), ""); }),
              Format(c.message, dir_.file(c.on_disk)));
    EXPECT_EQ(error_of([&] { t->ZKINDEXROUTE(dir_.file(c.asked)); }),
              Format(c.message, dir_.file(c.on_disk)));
    // Nothing was taken into a slot, and the table reads on in its natural order.
    EXPECT_EQ(t->ZKINDEXFILEISOPEN(dir_.file(c.on_disk)), 0);
    EXPECT_EQ(t->INDEXMASTER, nullptr);
    EXPECT_EQ(handlertest::walk_forward(*t), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  }
}

TEST_F(IndexFileKindTest, AFileOfAKindNoFormatWritesIsNotBuiltAndTheOpenFilesStay) {
  auto t = open_six();
  ASSERT_EQ(t->ZKINDEXTO(dir_.file("name.ntx"), "", "NAME", "", ZKsetIndexUnique::Duplicates,
                         ZKsetSortStatus::Ascending),
            0);
  ASSERT_EQ(t->ZKINDEX(dir_.file("name.ntx"), ""), 0);
  for (const char* asked : {"fox.idx", "made.XYZ"}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(error_of([&] {
                t->ZKINDEXTO(dir_.file(asked), "NAME", "NAME", "", ZKsetIndexUnique::Duplicates,
                             ZKsetSortStatus::Ascending);
              }),
              Format("Index file %s is of a kind that cannot be built", dir_.file(asked)));
    EXPECT_FALSE(Morvane6System::file_exists(dir_.file(asked)));
    EXPECT_NE(t->ZKINDEXFILEISOPEN(dir_.file("name.ntx")), 0);
  }
}

}  // namespace
