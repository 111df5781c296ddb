/*
 * Checks which paths may be opened from a library folder and which refusal the others get, on real
 * files, folders and links in a temporary directory. The fixture makes the library and a sibling
 * whose name starts the same way. A table drives file_to_open through names, kinds and links, and
 * resolve_inside is then called directly for the containment rules. The last test works on path
 * text alone and creates nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "qor/clock/manual_clock.hpp"
#include "qor/open_in_system/paths.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_open_in_system;

class OpenFilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(lib / "Sam");
    fs::create_directories(dir.path() / "Photos2");
  }
  // Each file holds the same single byte, so the cases differ by name, kind and place, not by
  // content.
  void put(const fs::path& p) {
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(p, "x");
  }
  qor_testkit::TempDir dir{"qor-open-paths"};
  // Built from dir, so it must stay declared after it.
  fs::path lib = dir.path() / "Photos";
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
};

TEST_F(OpenFilePaths, FilesToOpen) {
  put(lib / "Sam/IMG_1.JPG");
  put(lib / "Sam/IMG:1.jpg");
  put(lib / "Sam/IMG_1.jpg.exe");
  put(lib / "Sam/clip.mts");
  put(lib / "Sam/clip.m2ts");
  put(lib / "Sam/clip.wmv");
  put(lib / "Sam/noext");
  put(dir.path() / "outside.jpg");
  put(dir.path() / "Photos2/sibling.jpg");
  fs::create_directories(lib / "Sam/folder.jpg");
  fs::create_symlink(dir.path() / "outside.jpg", lib / "Sam/link-out.jpg");
  fs::create_symlink(lib / "Sam/IMG_1.JPG", lib / "Sam/link-in.jpg");
  // The link's own name would pass; the refusal expected below comes from the .exe it leads to.
  fs::create_symlink(lib / "Sam/IMG_1.jpg.exe", lib / "Sam/looks-like.jpg");
  // Each link points at the other, so neither ever resolves, and the expected answer is missing.
  fs::create_symlink(lib / "Sam/loop-b.jpg", lib / "Sam/loop-a.jpg");
  fs::create_symlink(lib / "Sam/loop-a.jpg", lib / "Sam/loop-b.jpg");
  // "Photos2" begins with "Photos" but is not inside it.
  fs::create_symlink(dir.path() / "Photos2/sibling.jpg", lib / "Sam/sibling.jpg");

  struct Case {
    fs::path path;
    std::uint8_t kind;
    // Empty means the path is expected to open.
    std::optional<OpenRefusal> refusal;
  };
  // The extension must fit the kind: clip.mts passes as kind 2 and is refused as kind 1.
  const Case cases[] = {
      {lib / "Sam/IMG_1.JPG", 1, std::nullopt},
      {lib / "Sam/IMG:1.jpg", 1, OpenRefusal::not_openable},
      {lib / "Sam/IMG_1.jpg.exe", 1, OpenRefusal::not_openable},
      {lib / "Sam/clip.mts", 2, std::nullopt},
      {lib / "Sam/clip.m2ts", 2, std::nullopt},
      {lib / "Sam/clip.wmv", 2, OpenRefusal::not_openable},
      {lib / "Sam/clip.mts", 1, OpenRefusal::not_openable},
      {lib / "Sam/IMG_1.JPG", 3, OpenRefusal::not_openable},
      {lib / "Sam/noext", 1, OpenRefusal::not_openable},
      {lib / "Sam/gone.jpg", 1, OpenRefusal::missing},
      {lib / "Sam/folder.jpg", 1, OpenRefusal::not_a_file},
      {lib / "Sam/link-out.jpg", 1, OpenRefusal::outside_home},
      {lib / "Sam/sibling.jpg", 1, OpenRefusal::outside_home},
      {lib / "Sam/link-in.jpg", 1, std::nullopt},
      {lib / "Sam/looks-like.jpg", 1, OpenRefusal::not_openable},
      {lib / "Sam/loop-a.jpg", 1, OpenRefusal::missing},
      {fs::path(lib.native() + "/Sam/\xff.jpg"), 1, OpenRefusal::not_openable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto r = file_to_open(lib, c.path, c.kind, clock);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(refusal_name(r.error()), refusal_name(*c.refusal));
    } else {
      ASSERT_TRUE(r) << refusal_name(r.error());
      // The answer is the resolved path: link-in.jpg gives the path of IMG_1.JPG.
      EXPECT_EQ(*r, fs::canonical(c.path));
    }
  }
}

TEST_F(OpenFilePaths, ResolveInside) {
  put(lib / "Sam/a.jpg");
  auto file = resolve_inside(lib, lib / "Sam/../Sam/a.jpg", clock);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, fs::canonical(lib / "Sam/a.jpg"));
  EXPECT_TRUE(file->is_file());
  // Appending "" leaves a trailing separator on the root, which must not change what counts as
  // inside.
  auto folder = resolve_inside(lib / "", lib / "Sam", clock);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_folder());
  // The root counts as inside itself.
  EXPECT_TRUE(resolve_inside(lib, lib, clock));
  EXPECT_EQ(resolve_inside(lib, dir.path(), clock).error(), OpenRefusal::outside_home);
  EXPECT_EQ(resolve_inside(dir.path() / "none", lib, clock).error(), OpenRefusal::missing);
}

TEST(OpenPaths, FolderShownAndVerbatimPrefixes) {
  EXPECT_EQ(folder_shown(OpenAction::reveal, "/p/Sam/a.jpg"), "/p/Sam");
  EXPECT_EQ(folder_shown(OpenAction::folder, "/p/Sam"), "/p/Sam");
  EXPECT_EQ(folder_shown(OpenAction::file, "/p/Sam/a.jpg"), std::nullopt);
  // The byte FF is not valid UTF-8, so the folder shown carries U+FFFD (EF BF BD) in its place.
  EXPECT_EQ(folder_shown(OpenAction::folder, "/p/\xff"), "/p/\xEF\xBF\xBD");
  EXPECT_EQ(without_verbatim("\\\\?\\UNC\\server\\share\\x"), fs::path("\\\\server\\share\\x"));
  EXPECT_EQ(without_verbatim("\\\\?\\C:\\x"), fs::path("C:\\x"));
  // Only the share and drive forms above lose the prefix; a volume path keeps it.
  EXPECT_EQ(without_verbatim("\\\\?\\Volume{1}\\x"), fs::path("\\\\?\\Volume{1}\\x"));
  EXPECT_EQ(without_verbatim("/a/b"), fs::path("/a/b"));
  EXPECT_TRUE(name_has_colon("/a/IMG:1.jpg"));
  // A colon in a parent folder does not count, only one in the last component.
  EXPECT_FALSE(name_has_colon("/a:b/IMG.jpg"));
}

}  // namespace
