/*
 * Tests which folders are chosen for watching and how event paths are matched to the library root.
 * Most tests build a small tree in a temporary directory, and a recording class takes the place of
 * the event facility, so no real watch is set. The last test only compares paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "qor/library/watch/watcher.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_library::watch {
namespace {

namespace fs = std::filesystem;
namespace fe = qor_file_events;
using ::testing::ElementsAre;

struct Library {
  qor_testkit::TempDir tmp{"qor-watch"};
  // Built from tmp, which must therefore be declared before it.
  fs::path root = tmp.path() / "Library";
  Library() {
    fs::create_directories(root / ".qor");
    fs::create_directories(root / "Ben");
    fs::create_directories(root / "Anna" / "2024");
    std::ofstream(root / "loose.jpg") << "x";
    // A link to a folder is passed over when the tree is listed, but counts as a folder when an
    // event names it, because that check follows links.
    fs::create_directory_symlink(root / "Anna", root / "link-to-anna");
  }
};

// Records the watches asked for; paths in `refuse` fail.
class RecordingEvents final : public FolderEvents {
 public:
  std::vector<std::pair<std::string, fe::Mode>> watched;
  std::vector<std::string> refuse;
  std::expected<void, fe::Error> watch(std::string_view path, fe::Mode mode) override {
    // A refused path is not recorded, so watched lists successes only.
    if (std::find(refuse.begin(), refuse.end(), path) != refuse.end()) {
      return std::unexpected(
          fe::Error(fe::ErrorKind::watch_limit, std::string(path), ENOSPC, "limit"));
    }
    watched.emplace_back(path, mode);
    return {};
  }
};

TEST(Folders, TopFoldersToWatchAreRealFoldersButTheHiddenOne) {
  Library lib;
  // The loose file and the link are left out by type, and ".qor" by name. The list is sorted,
  // whatever order the file system gives.
  EXPECT_THAT(folders_to_watch(lib.root), ElementsAre(lib.root / "Anna", lib.root / "Ben"));
  EXPECT_THAT(folders_to_watch(lib.root / "missing"), ::testing::IsEmpty());
}

TEST(Folders, WatchMainWatchesTheRootThenEachTopFolderAndFailsOnlyForTheRoot) {
  Library lib;
  RecordingEvents ev;
  ev.refuse = {(lib.root / "Anna").native()};
  // The refusal for Anna is ignored: the call succeeds and Ben is still watched.
  ASSERT_TRUE(watch_main(ev, lib.root));
  EXPECT_THAT(ev.watched, ElementsAre(std::pair(lib.root.native(), fe::Mode::non_recursive),
                                      std::pair((lib.root / "Ben").native(), fe::Mode::recursive)));

  RecordingEvents refused;
  refused.refuse = {lib.root.native()};
  auto r = watch_main(refused, lib.root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), fe::ErrorKind::watch_limit);
  // Ben is not refused here and would be listed if it had been tried, so this shows that nothing
  // follows a failed root.
  EXPECT_TRUE(refused.watched.empty());
}

TEST(Folders, NewTopFoldersAreFoldersDirectlyInEitherRoot) {
  Library lib;
  fs::create_directory(lib.root / "Cleo");
  // Not a top folder: its parent is Anna, not the root.
  fs::create_directory(lib.root / "Anna" / "2025");
  const fs::path alias = lib.tmp.path() / "alias";
  fs::create_directory_symlink(lib.root, alias);
  const std::vector<std::string> paths = {
      (lib.root / "Cleo").native(),
      (lib.root / ".qor").native(),
      (lib.root / "Anna" / "2025").native(),
      (lib.root / "loose.jpg").native(),
      (lib.root / "gone").native(),
      (lib.root / "link-to-anna").native(),
      (alias / "Ben").native(),
      lib.root.native(),
  };
  // Events name the watched path; the canonical root may differ from it.
  EXPECT_THAT(new_top_folder(paths, alias, lib.root),
              ElementsAre(lib.root / "Cleo", lib.root / "link-to-anna", alias / "Ben"));
  // Without the second root, alias / "Ben" drops out: parents are compared as written, and links
  // are not resolved.
  EXPECT_THAT(new_top_folder(paths, lib.root, std::nullopt),
              ElementsAre(lib.root / "Cleo", lib.root / "link-to-anna"));
}

TEST(Folders, RelativeToComparesWholeComponents) {
  struct Case {
    fs::path path, root;
    std::optional<fs::path> rel;
  };
  // "/library" begins with the text "/lib" but is another component, and "/" runs out before the
  // root does. The root itself gives an empty path, not nullopt. The last case holds bytes that
  // are not valid UTF-8 and must come through unchanged.
  const Case cases[] = {
      {"/lib/Anna/a.jpg", "/lib", fs::path("Anna/a.jpg")},
      {"/lib/Anna/a.jpg", "/lib/", fs::path("Anna/a.jpg")},
      {"/lib", "/lib", fs::path()},
      {"/library/a.jpg", "/lib", std::nullopt},
      {"/other/a.jpg", "/lib", std::nullopt},
      {"/", "/lib", std::nullopt},
      {"/lib/Anna/\xff\xfe.jpg", "/lib", fs::path("Anna/\xff\xfe.jpg")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relative_to(c.path, c.root), c.rel) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace qor_library::watch
