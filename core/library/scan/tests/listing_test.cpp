/*
 * Checks what a listing holds for a real folder tree: which entries are walked, listed or set
 * aside as leftovers, how names on disk become index paths, and which paths a scope keeps. A
 * recurring point is whether the listing calls itself complete. That matters because a row whose
 * file is not listed counts as gone in a comparison, so a folder that could not be read must not
 * look empty. Failures to open are simulated by a hook in the scan context that runs before a
 * folder is opened and returns an error number, or zero to go on.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "qor/library/index/file_rows.hpp"
#include "qor/library/scan/places.hpp"
#include "support.hpp"

namespace qor_library::scan::testing {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// System folders are skipped at the top level only, so Grandma/.Trashes is walked. Their names
// match in any case, but .qor matches exactly and .QOR is listed as an ordinary folder.
TEST_F(ScanTest, ListingSkipsHiddenAndSystemFoldersLinksAndSetsAsideLeftovers) {
  put(".qor/x.jpg", "x");
  put(".QOR/a.jpg", "a");
  put("$recycle.bin/a.jpg", "a");
  put("LOST+FOUND/a.jpg", "a");
  put(".trashes/a.jpg", "a");
  put("System Volume Information/a.jpg", "a");
  put("Grandma/.Trashes/a.jpg", "a");
  put("Outside/target.jpg", "t");
  // Links to files and to folders are not followed, so the target is listed once, under its real
  // path.
  fs::create_symlink(root() / "Outside/target.jpg", root() / "Grandma/link.jpg");
  fs::create_directory_symlink(root() / "Outside", root() / "Grandma/linked");
  fs::create_directory_symlink(root() / "Outside", root() / "Linked");
  // Of three empty folders named like images, only the one in a person's folder is set aside;
  // those under Albums and at the top are neither leftovers nor files.
  folder("Grandma/IMG_0001.HEIC");
  folder("Albums/Trip/IMG_0002.HEIC");
  folder("IMG_0003.HEIC");
  // A folder with an image name that holds something is walked like any other.
  put("Grandma/IMG_0004.HEIC/inner.jpg", "i");
  // An empty image file in a person's folder is a leftover. The empty notes.txt, the empty image
  // under Albums and the one at the top are listed as plain files.
  put("Grandma/IMG_0001.JPG", "", 1'700'000'000'123);
  put("Grandma/notes.txt", "");
  put("Grandma/IMG_0005.JPG", "photo");
  put("Albums/Trip/IMG_0006.JPG", "");
  put("empty.jpg", "");
  ::mkfifo((root() / "Grandma/pipe.jpg").c_str(), 0600);

  const auto listing = list(context(), Scope::all());
  EXPECT_TRUE(listing.complete);
  EXPECT_FALSE(listing.scope.has_value());
  EXPECT_EQ(paths_of(listing.files),
            (Strings{".QOR/a.jpg", "Albums/Trip/IMG_0006.JPG", "Grandma/.Trashes/a.jpg",
                     "Grandma/IMG_0004.HEIC/inner.jpg", "Grandma/IMG_0005.JPG", "Grandma/notes.txt",
                     "Outside/target.jpg", "empty.jpg"}));

  ASSERT_EQ(listing.leftovers.size(), 2u);
  auto leftovers = listing.leftovers;
  // Sorting puts .HEIC before .JPG, so the folder is at index 0 and the file at index 1.
  std::sort(leftovers.begin(), leftovers.end(),
            [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  const Leftover& file = leftovers[1];
  EXPECT_EQ(file.rel_path, "Grandma/IMG_0001.JPG");
  EXPECT_FALSE(file.is_folder);
  ASSERT_TRUE(file.file.has_value());
  EXPECT_EQ(file.file->size, 0u);
  EXPECT_EQ(file.modified_ms, 1'700'000'000'123);
  EXPECT_EQ(file.file->area, qor_library::index::file_area::kPersonFolder);
  const Leftover& dir = leftovers[0];
  EXPECT_EQ(dir.rel_path, "Grandma/IMG_0001.HEIC");
  EXPECT_EQ(dir.path, root() / "Grandma/IMG_0001.HEIC");
  EXPECT_TRUE(dir.is_folder);
  EXPECT_FALSE(dir.file.has_value());
  EXPECT_GT(dir.modified_ms, 0);

  // The scan keeps the file leftover; the folder one is dropped.
  Listing again = listing;
  // Only a leftover that carries file data can become a listed file, so two go in and the list
  // grows by one.
  again.put_back(leftovers);
  EXPECT_EQ(again.files.size(), listing.files.size() + 1);
  EXPECT_EQ(again.files.back().rel_path, "Grandma/IMG_0001.JPG");
}

TEST_F(ScanTest, FileFieldsComeFromTheStatusAndTheOwners) {
  // A time of -1,500 ms lies between two whole seconds, so it also checks that rounding goes the
  // right way before 1970.
  put("Grandma/Phone/2024/05/a.jpg", "12345", -1'500);  // before the epoch
  put("Albums/b.jpg", "1", 1'700'000'000'999);
  const auto listing = list(context(), Scope::all());
  ASSERT_EQ(listing.files.size(), 2u);
  for (const auto& f : listing.files) {
    if (f.rel_path == "Albums/b.jpg") {
      EXPECT_EQ(f.area, qor_library::index::file_area::kAlbums);
      EXPECT_EQ(f.mtime_ms, 1'700'000'000'999);
      EXPECT_EQ(f.path, root() / "Albums/b.jpg");
    } else {
      EXPECT_EQ(f.rel_path, "Grandma/Phone/2024/05/a.jpg");
      EXPECT_EQ(f.area, qor_library::index::file_area::kPersonFolder);
      EXPECT_EQ(f.size, 5u);
      EXPECT_EQ(f.mtime_ms, -1'500);
    }
    // Both names are already in composed form, so there are no differing bytes to keep.
    EXPECT_FALSE(f.disk_name.has_value());
  }
}

// Index paths are composed, valid text, while the disk may hold other bytes. When the two differ,
// the stored bytes of the whole relative path are kept beside the text, or the file could not be
// opened again.
TEST_F(ScanTest, NamesAreComposedTextAndTheStoredBytesAreKept) {
  const std::string decomposed = "Cafe\xCC\x81.jpg";  // e + combining acute
  const std::string composed = "Caf\xC3\xA9.jpg";
  const std::string broken = "bad\xFF\xFEname.jpg";
  put("Grandma/" + decomposed, "d");
  put("Grandma/" + broken, "raw bytes");
  put("Grandma/plain.jpg", "p");
  const auto listing = list(context(), Scope::all());
  ASSERT_TRUE(listing.complete);
  ASSERT_EQ(listing.files.size(), 3u);
  for (const auto& f : listing.files) {
    if (f.rel_path == "Grandma/plain.jpg") {
      EXPECT_FALSE(f.disk_name.has_value());
    } else if (f.rel_path == "Grandma/" + composed) {
      EXPECT_EQ(f.disk_name, bytes("Grandma/" + decomposed));
      EXPECT_EQ(qor_testkit::read_file(f.path), "d");
    } else {
      // Each of the two invalid bytes becomes one replacement character, so this text names no
      // file on disk.
      EXPECT_EQ(f.rel_path, "Grandma/bad\xEF\xBF\xBD\xEF\xBF\xBDname.jpg");
      EXPECT_EQ(f.disk_name, bytes("Grandma/" + broken));
      // The index row built from it finds the file again.
      qor_library::index::FileRow row;
      row.rel_path = f.rel_path;
      row.disk_name = f.disk_name;
      // Reading succeeds only if the stored bytes are used and not the text path.
      EXPECT_EQ(qor_testkit::read_file(disk_path(root(), row)), "raw bytes");
    }
  }
}

// Both files exist on disk under different bytes but share one index path, so just one of them is
// listed. Which one is left open here.
TEST_F(ScanTest, TwoNamesThatNormaliseAlikeListOnce) {
  put("Grandma/Cafe\xCC\x81.jpg", "decomposed");
  put("Grandma/Caf\xC3\xA9.jpg", "composed");
  const auto listing = list(context(), Scope::all());
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.files[0].rel_path, "Grandma/Caf\xC3\xA9.jpg");
}

// Putting back has to check against paths it has just added as well as those already listed.
TEST_F(ScanTest, APutBackLeftoverNeverListsAPathTwice) {
  // Two empty files whose names compose alike are two leftovers of one
  // relative path, which the index can hold only once.
  put("Grandma/Cafe\xCC\x81.jpg", "");
  put("Grandma/Caf\xC3\xA9.jpg", "");
  put("Grandma/IMG_1.JPG", "x");
  Listing listing = list(context(), Scope::all());
  ASSERT_EQ(listing.leftovers.size(), 2u);
  listing.put_back(listing.leftovers);
  EXPECT_EQ(paths_of(listing.files), (Strings{"Grandma/Caf\xC3\xA9.jpg", "Grandma/IMG_1.JPG"}));
}

// Scope paths are cleaned before use: "./Grandma/2024/" becomes a repeat of the first path,
// "a/../b.jpg" loses its dots and turns into "a/b.jpg", and ".." alone leaves nothing. The path in
// .qor is dropped. Although a.jpg is named directly and also lies in a named folder, it is listed
// once.
TEST_F(ScanTest, ScopePathsAreNormalComponentsListedOnce) {
  put("Grandma/2024/a.jpg", "a");
  put("Grandma/2024/sub/c.jpg", "c");
  put("a/b.jpg", "b");
  put(".qor/x.jpg", "x");
  put("Outside/x.jpg", "x");
  fs::create_directory_symlink(root() / "Outside", root() / "Linked");
  const auto listing = list(
      context(), Scope::of({"Grandma/2024", "Grandma/2024/a.jpg", "./Grandma/2024/", "a/../b.jpg",
                            ".qor/x.jpg", "Grandma/gone.jpg", "..", "Linked/x.jpg", "Linked"}));
  EXPECT_TRUE(listing.complete);
  EXPECT_EQ(paths_of(listing.files),
            (Strings{"Grandma/2024/a.jpg", "Grandma/2024/sub/c.jpg", "a/b.jpg"}));
  // Paths that list no file, such as the deleted one and the links, stay in the scope, so a
  // comparison still covers their rows.
  EXPECT_EQ(*listing.scope, (Strings{"Grandma/2024", "Grandma/2024/a.jpg", "a/b.jpg",
                                     "Grandma/gone.jpg", "Linked/x.jpg", "Linked"}));
}

// A folder that exists but can't be read makes the listing incomplete, though the files found
// elsewhere are still listed. A folder that has vanished since its parent was read is simply
// empty, and the listing stays complete.
TEST_F(ScanTest, AnUnreadableFolderMakesTheListingIncomplete) {
  put("Grandma/a.jpg", "a");
  put("Grandma/sub/b.jpg", "b");
  put("Grandma/sub/deeper/c.jpg", "c");
  const fs::path sub = root() / "Grandma/sub";
  struct Case {
    const char* name;
    std::function<int(const fs::path&)> before_open;
    bool complete;
    Strings files;
  };
  const std::vector<Case> cases = {
      {"unreadable subfolder",
       [&](const fs::path& p) { return p == sub ? EACCES : 0; },
       false,
       {"Grandma/a.jpg"}},
      {"unreadable root", [&](const fs::path& p) { return p == root() ? EIO : 0; }, false, {}},
      {"subfolder deleted after its parent was listed",
       [&](const fs::path& p) {
         // Deletes the folder between the reading of its parent and its own opening, then returns
         // zero so that the real open runs and fails.
         if (p == sub) fs::remove_all(sub);
         return 0;
       },
       true,
       {"Grandma/a.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the subfolder back for each case, so the cases don't depend on their order.
    put("Grandma/sub/b.jpg", "b");
    auto ctx = context();
    ctx.seams.before_open = c.before_open;
    const auto listing = list(ctx, Scope::all());
    EXPECT_EQ(listing.complete, c.complete);
    EXPECT_EQ(paths_of(listing.files), c.files);
  }
}

// Here the failing folder is the starting point itself, not one met on the way down; it must not
// pass for a deleted path.
TEST_F(ScanTest, AScopeFolderThatCannotBeOpenedMakesTheListingIncomplete) {
  put("Grandma/sub/b.jpg", "b");
  auto ctx = context();
  ctx.seams.before_open = [&](const fs::path& p) {
    return p == root() / "Grandma/sub" ? EACCES : 0;
  };
  const auto listing = list(ctx, Scope::of({"Grandma/sub"}));
  EXPECT_FALSE(listing.complete);
  EXPECT_TRUE(listing.files.empty());
}

// If a missing root counted as an empty folder, a comparison would find every row's file gone.
// This holds for a partial scope too, where the single file would otherwise look deleted.
TEST_F(ScanTest, AMissingPhotoFolderHidesItsFilesInsteadOfLosingThem) {
  auto ctx = context();
  ctx.paths = qor_library::qordir::QorPaths(root() / "unplugged");
  EXPECT_FALSE(list(ctx, Scope::all()).complete);
  EXPECT_FALSE(list(ctx, Scope::of({"Grandma/a.jpg"})).complete);
}

TEST_F(ScanTest, ADeepTreeIsWalkedWithoutRecursion) {
  std::string rel;
  // 400 levels of two bytes add 800 bytes, deep but still well below the path limit, so depth
  // alone is tested.
  for (int i = 0; i < 400; ++i) rel += "d/";
  put(rel + "deep.jpg", "x");
  const auto listing = list(context(), Scope::all());
  EXPECT_TRUE(listing.complete);
  EXPECT_EQ(paths_of(listing.files), Strings{rel + "deep.jpg"});
}

TEST(SkipTop, ExactlyTheHiddenFolderAndTheSystemFolders) {
  for (const char* name : {".qor", "$RECYCLE.BIN", "$recycle.bin", "System Volume Information",
                           "LOST+found", ".fseventsd", ".spotlight-v100", ".Trashes", ".TRASHES"}) {
    EXPECT_TRUE(skip_top(name)) << name;
  }
  // Near misses: another case of the hidden folder's name, a longer name, a trailing space, a
  // stray byte and the empty name must all be walked.
  for (const char* name : {".QOR", ".Qor", "Albums", ".qor2", ".Trashes ", "lost+found\xFF", ""}) {
    EXPECT_FALSE(skip_top(name)) << name;
  }
}

// A tree deeper than the system opens by path (5,000 bytes): what lies
// beyond the limit is named and left out, everything else is listed, and
// the listing is complete, so that a scan of the folder can finish.
TEST_F(ScanTest, PathsLongerThanTheSystemOpensAreLeftOutAndTheListingCompletes) {
  put("Grandma/ok.jpg", "ok");
  folder("Grandma/deep");
  const std::string part(200, 'd');
  // The tree is built relative to an open folder, one level at a time, because its full path soon
  // becomes too long for a single call.
  int fd = ::open((root() / "Grandma/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string rel = "Grandma/deep";
  // The system limit applies to the whole path, so the length includes the root and not just the
  // relative part.
  std::size_t length = (root() / rel).native().size();
  std::optional<std::string> first_left_out;
  while (length < 5'000) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0) << std::strerror(errno);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    rel += "/" + part;
    length += 1 + part.size();
    // The limit includes the closing zero byte, so a path of exactly PATH_MAX bytes is already too
    // long. The first such folder is remembered as the one the listing should name.
    if (!first_left_out && length >= PATH_MAX) first_left_out = rel;
    // The margin of 300 leaves ample room for the nine bytes of "/near.jpg", so these files all
    // stay below the limit.
    if (length < PATH_MAX - 300) {
      // A file near the limit that can still be opened is listed.
      const int f = ::openat(fd, "near.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, "n", 1), 1);
      ::close(f);
    }
  }
  // Lies beyond the limit, reachable here only through the open folder; it must not appear in the
  // listing.
  const int f = ::openat(fd, "far.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);
  ASSERT_TRUE(first_left_out.has_value());

  const auto listing = list(context(), Scope::all());
  EXPECT_TRUE(listing.complete);
  // Only the topmost folder that is too long is named, not each level below it.
  ASSERT_EQ(listing.too_long.size(), 1u);
  EXPECT_EQ(listing.too_long[0], *first_left_out);
  const auto files = paths_of(listing.files);
  EXPECT_EQ(std::count(files.begin(), files.end(), "Grandma/ok.jpg"), 1);
  for (const auto& p : files) EXPECT_LT((root() / p).native().size(), std::size_t{PATH_MAX});
  // Each level adds 201 bytes, so the exact number of near files depends on how long the root path
  // is; ten is a lower bound that leaves room for that.
  EXPECT_GE(std::count_if(files.begin(), files.end(),
                          [](const std::string& p) { return p.ends_with("/near.jpg"); }),
            10);

  // A scope inside the too-long part is left out the same way.
  const auto scoped = list(context(), Scope::of({*first_left_out}));
  EXPECT_TRUE(scoped.complete);
}

}  // namespace
}  // namespace qor_library::scan::testing
