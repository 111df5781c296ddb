/*
 * Checks the testkit's temporary folders, file helpers and hex conversions, each test standing on
 * its own.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "qor/testkit/files.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, EachIsItsOwnAndGoesWithEverythingInIt) {
  // Declared outside the block so that the path outlives the TempDir whose destructor is under
  // test.
  fs::path kept;
  {
    TempDir a("qor-testkit");
    TempDir b("qor-testkit");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(a.str(), a.path().string());
    fs::create_directories(a.path() / "x" / "y");
    write_file(a.path() / "x" / "y" / "f", "data");
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, WriteReplacesAndReadGivesBytesBack) {
  TempDir dir("qor-testkit");
  const auto p = dir.path() / "f";
  // The explicit lengths keep the zero bytes, where a plain literal would stop. Five bytes are
  // followed by two, so leftovers of the longer content would show.
  write_file(p, std::string("a\0b\r\n", 5));
  write_file(p, std::string("\xff\0", 2));
  EXPECT_EQ(read_file(p), std::string("\xff\0", 2));
  EXPECT_EQ(read_file(dir.path() / "missing"), "");
}

TEST(Hex, RoundTripsInEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000fa5ff"), bytes);
  EXPECT_EQ(from_hex("000FA5FF"), bytes);
  EXPECT_TRUE(from_hex("").empty());
  EXPECT_EQ((from_hex_array<2>("0102")), (std::array<std::uint8_t, 2>{1, 2}));
}

TEST(Hex, AVectorWithATypoThrows) {
  // In turn: an odd digit count, a letter that is no hex digit, a space, and a prefix.
  for (std::string_view bad : {"0", "0g", "00 11", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(from_hex(bad), std::invalid_argument);
  }
  // The digits are valid here; only the byte count, one or three instead of two, is wrong.
  EXPECT_THROW(from_hex_array<2>("01"), std::invalid_argument);
  EXPECT_THROW(from_hex_array<2>("010203"), std::invalid_argument);
}

}  // namespace
}  // namespace qor_testkit
