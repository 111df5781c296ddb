#include <gtest/gtest.h>

#include "qor/library/replica/paths.hpp"

using namespace qor_library::replica;

namespace {

TEST(SafeRelPath, SplitsAndCleansAPathOfAPersonFolder) {
  EXPECT_EQ(safe_rel_path("Alice/2023/IMG_1.jpg"), (SafeRelPath{{"Alice", "2023"}, "IMG_1.jpg"}));
  EXPECT_EQ(safe_rel_path("Alice/x.jpg"), (SafeRelPath{{"Alice"}, "x.jpg"}));
  // Each component is cleaned as a name; one that cleans to nothing is "file".
  EXPECT_EQ(safe_rel_path("Alice/ /x:y.jpg"), (SafeRelPath{{"Alice", "file"}, "x_y.jpg"}));
  EXPECT_EQ(safe_rel_path("Alice/2023/..."), (SafeRelPath{{"Alice", "2023"}, "file"}));
  EXPECT_EQ(safe_rel_path("Alice/con/..x"), (SafeRelPath{{"Alice", "con_"}, "__x"}));
  // A name too long for any file system is cut to 255 bytes.
  const auto long_name = safe_rel_path("Alice/" + std::string(400, 'a') + ".jpg");
  ASSERT_TRUE(long_name.has_value());
  EXPECT_LE(long_name->file.size(), 255u);
}

TEST(SafeRelPath, RefusesPathsThatCouldLeaveTheirPlace) {
  for (const std::string path :
       {"IMG_1.jpg", "", "/", "Alice/", "/Alice/x.jpg", "Alice//IMG_1.jpg", "Alice/../x.jpg",
        "Alice/./x.jpg", "../x.jpg", "Alice/..", "a\\b/x", "Alice/a\\..\\b.jpg",
        "Albums/Trip/x.jpg", "ALBUMS/x.jpg", ".qor/x", ".QOR/x", "lost+found/x",
        "$RECYCLE.BIN/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(safe_rel_path(path), std::nullopt);
  }
}

TEST(SafeRelPath, RefusesATopFolderThatCleansToAReservedName) {
  // "Albums " as received is no reserved name; cleaned, it is "Albums".
  EXPECT_EQ(safe_rel_path("Albums /x.jpg"), std::nullopt);
  EXPECT_EQ(safe_rel_path("Albums./x.jpg"), std::nullopt);
  // Below the top, the same names are ordinary folders.
  EXPECT_EQ(safe_rel_path("Alice/Albums/x.jpg"), (SafeRelPath{{"Alice", "Albums"}, "x.jpg"}));
}

TEST(SafeRelPath, AnyBytesGiveAnAnswerWithoutSeparatorsOrDots) {
  const std::string bytes("A\xFF\xC3/\x00\x01\x7F/\xE2\x82.jpg", 12);
  const auto got = safe_rel_path(bytes);
  ASSERT_TRUE(got.has_value());
  for (const auto& part : got->folders) {
    EXPECT_EQ(part.find_first_of(std::string("/\\\0", 3)), std::string::npos) << part;
    EXPECT_NE(part, "..");
  }
}

}  // namespace
