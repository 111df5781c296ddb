/*
 * Checks that reading a whole file tells an empty file, which gives an empty vector, from a folder
 * or a missing path, which give no value.
 */
#include "qor/files/read_whole.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qor/testkit/temp_dir.hpp"

namespace {

TEST(ReadWhole, GivesTheBytesOrNoneForWhatIsNotAReadableFile) {
  qor_testkit::TempDir tmp;
  const auto file = tmp.path() / "kept.cbor";
  {
    // The inner block closes the stream, so the bytes are on file before they are read. The
    // explicit length is needed because the data starts with a zero byte.
    std::ofstream out(file, std::ios::binary);
    out.write("\x00\xa1\xff", 3);
  }
  EXPECT_EQ(qor_files::read_whole(file), (std::vector<std::uint8_t>{0x00, 0xa1, 0xff}));

  std::ofstream(tmp.path() / "empty");
  EXPECT_EQ(qor_files::read_whole(tmp.path() / "empty"), std::vector<std::uint8_t>{});

  std::filesystem::create_directory(tmp.path() / "folder");
  EXPECT_EQ(qor_files::read_whole(tmp.path() / "folder"), std::nullopt);
  EXPECT_EQ(qor_files::read_whole(tmp.path() / "missing"), std::nullopt);
}

}  // namespace
