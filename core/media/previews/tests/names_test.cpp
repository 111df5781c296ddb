/*
 * Checks the rule for preview file names in both directions, and the quick test of whether a file
 * on disk is a complete JPEG. All name cases are variations on one fixed hash, each changing a
 * single part of a valid name.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qor/media/previews/names.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::previews {
namespace {

namespace fs = std::filesystem;

// Starts with "01", which is therefore the subfolder expected below.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Dereferences the result unchecked, so kHex must stay 64 lowercase hex digits.
Hash32 hash() { return *Hash32::from_str(kHex); }

TEST(PreviewPath, IsTheFolderOfTheFirstTwoDigitsThenHashAndSize) {
  EXPECT_EQ(preview_path("/lib/.qor/previews", hash(), 1600),
            fs::path("/lib/.qor/previews/01/" + kHex + "_1600.jpg"));
  EXPECT_EQ(preview_path("p", hash(), 320).filename(), kHex + "_320.jpg");
}

TEST(ParsePreviewName, TakesOnlyTheNamesPreviewPathWrites) {
  // The size is read as a number, not matched as text: "+320" gives 320, "007" gives 7 and 0 is
  // accepted, so a parsed name need not equal the one preview_path builds. 4294967295 is the
  // largest 32-bit value; one more is refused. The hash must be exactly 64 lowercase digits and
  // the extension exactly ".jpg".
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {kHex + "_1600.jpg", 1600},
      {kHex + "_+320.jpg", 320},
      {kHex + "_0.jpg", 0},
      {kHex + "_007.jpg", 7},
      {kHex + "_4294967295.jpg", 4294967295u},
      {kHex + "_4294967296.jpg", std::nullopt},
      {kHex + "_.jpg", std::nullopt},
      {kHex + "_+.jpg", std::nullopt},
      {kHex + ".jpg", std::nullopt},
      {kHex + "_1600.JPG", std::nullopt},
      {kHex + "_1600.jpeg", std::nullopt},
      {kHex + "_1600", std::nullopt},
      {kHex + "_-1.jpg", std::nullopt},
      {kHex + "_16 00.jpg", std::nullopt},
      {kHex + "_1600_2.jpg", std::nullopt},
      {kHex.substr(1) + "_1600.jpg", std::nullopt},  // 63 digits
      {kHex + "0_1600.jpg", std::nullopt},           // 65 digits
      {"0123456789ABCDEF" + kHex.substr(16) + "_1600.jpg", std::nullopt},
      {" " + kHex.substr(1) + "_1600.jpg", std::nullopt},
      {"g" + kHex.substr(1) + "_1600.jpg", std::nullopt},
      {".jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, size] : cases) {
    const auto got = parse_preview_name(name);
    if (!size) {
      EXPECT_FALSE(got) << name;
      continue;
    }
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->hash, hash()) << name;
    EXPECT_EQ(got->size, *size) << name;
  }
  // The round trip through the name rule.
  EXPECT_EQ(parse_preview_name(preview_path("x", hash(), 320).filename().string()),
            (PreviewName{hash(), 320}));
}

// Only the first two and last two bytes count: a thousand zeros between the markers pass, so true
// doesn't mean that the picture decodes.
TEST(IsWholeJpeg, NeedsBothMarkersAndAReadableFile) {
  const qor_testkit::TempDir tmp("qor-previews");
  // The explicit length 5 keeps the trailing zero byte, at which a plain literal would end. That
  // one byte after the end marker is enough to fail.
  const std::pair<std::string, bool> cases[] = {
      {"\xFF\xD8\xFF\xD9", true},
      {std::string("\xFF\xD8") + std::string(1000, '\0') + "\xFF\xD9", true},
      {"\xFF\xD8\xD9", false},
      {"", false},
      {std::string("\xFF\xD8\xFF\xD9\x00", 5), false},
      {"\xFF\xD9\xFF\xD8", false},
      {std::string("\xFF\xD8") + std::string(1000, 'x'), false},
  };
  int n = 0;
  for (const auto& [bytes, whole] : cases) {
    const auto path = tmp.path() / ("f" + std::to_string(n++));
    qor_testkit::write_file(path, bytes);
    EXPECT_EQ(is_whole_jpeg(path), whole) << "case " << n - 1;
  }
  EXPECT_FALSE(is_whole_jpeg(tmp.path() / "missing.jpg"));
  // A directory is refused like a missing file, without an exception.
  EXPECT_FALSE(is_whole_jpeg(tmp.path()));
  // A pipe under a preview name is answered at once, not waited on.
  const auto pipe = tmp.path() / "pipe.jpg";
  // Opening a pipe for reading normally blocks until a writer appears. There is none here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(is_whole_jpeg(pipe));
}

}  // namespace
}  // namespace qor_media::previews
