// The album folder pass on a real library: entries, renames, clashes and
// deleted albums, each checked afterwards with the stat and sqlite3 tools.

#include "folders_fixture.hpp"

namespace {

using namespace albumdirs_test;
using qor_library::index::AlbumLinkRow;

class SyncTest : public AlbumDirsTest {
 protected:
  // Removes the file and marks its row as gone, so disk and index agree that the original is lost.
  // The row itself stays. The path must already have a file row, as photo() gives it.
  void mark_gone(const std::string& rel_path) {
    fs::remove(library / rel_path);
    ASSERT_TRUE(lib->with_index([&](qor_library::index::Index& ix) -> qor_files::Result<void> {
                     auto row = ix.file_by_path(rel_path);
                     if (!row) return std::unexpected(row.error());
                     (*row)->state = qor_library::index::file_state::kGone;
                     return ix.update_file(**row);
                   })
                    .has_value());
  }
};

TEST_F(SyncTest, AddingAndRemovingPhotosMakesAndRemovesLinks) {
  const Hash32 a = photo("Alice/IMG_1.jpg", "photo a");
  const Hash32 b = photo("Bob/IMG_1.jpg", "photo b");
  const Hash32 c = photo("Alice/c:d.jpg", "photo c");
  // Two photos share the name IMG_1.jpg and the third has a colon in its name. In album order, a
  // gets the plain name, b gets "IMG_1 (2).jpg" and c becomes "c_d.jpg".
  AlbumFolder trip{"t1", "Trip", {a, b, c}};

  auto report = sync({trip});
  EXPECT_EQ(report.linked, 3u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(album_files(),
            (std::set<std::string>{"Albums/Trip/IMG_1.jpg", "Albums/Trip/IMG_1 (2).jpg",
                                   "Albums/Trip/c_d.jpg"}));
  EXPECT_EQ(inode(library / "Albums/Trip/IMG_1.jpg").first,
            inode(library / "Alice/IMG_1.jpg").first);
  EXPECT_EQ(rows().size(), 3u);
  expect_consistent();

  const auto again = sync({trip});
  // An equal report means every count is zero and there are no errors: a second pass over an
  // unchanged album does nothing.
  EXPECT_EQ(again, AlbumSync{});
  auto events = logged("album folders");
  // One event for each pass, so the pass that changed nothing is logged as well.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields["linked"], "3");
  EXPECT_EQ(events[0].fields["failed"], "0");
  EXPECT_EQ(events[0].fields["stopped"], "false");

  // b leaves while its original is there; c's original went, so its entry
  // is the last link of the photo and stays.
  mark_gone("Alice/c:d.jpg");
  trip.photos = {a};
  report = sync({trip});
  EXPECT_EQ(report.unlinked, 1u);
  EXPECT_EQ(report.kept, 1u);
  EXPECT_FALSE(fs::exists(library / "Albums/Trip/IMG_1 (2).jpg"));
  EXPECT_TRUE(fs::exists(library / "Albums/Trip/c_d.jpg"));
  // The kept entry loses its row although its file stays. Only a's row is left, and c_d.jpg has to
  // be named below as a file outside the rows.
  EXPECT_EQ(rows().size(), 1u);
  expect_consistent({"Albums/Trip/c_d.jpg"});
}

TEST_F(SyncTest, WhatLiesAtTheFirstNameDecidesTheEntry) {
  // Each case gives the thing to put at the first name, the entry path expected afterwards, and
  // whether that entry is a copy with its own inode.
  struct Case {
    const char* what;
    // Puts something at the entry's first name; the original's path given.
    std::function<void(const fs::path& original, const fs::path& first)> put;
    std::string entry;
    std::uint64_t adopted;
    std::uint64_t linked;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"an equal copy is adopted",
       [](const fs::path& o, const fs::path& f) { fs::copy_file(o, f); }, "Albums/Trip/IMG_1.jpg",
       1, 0, true},
      {"other bytes are left alone",
       [](const fs::path&, const fs::path& f) { qor_testkit::write_file(f, "other!!"); },
       "Albums/Trip/IMG_1 (2).jpg", 0, 1, false},
      {"a second link without a row is not a copy",
       [](const fs::path& o, const fs::path& f) { fs::create_hard_link(o, f); },
       "Albums/Trip/IMG_1 (2).jpg", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(library / "Albums");
    // The case name goes into both the path and the bytes, so each round has a photo with its own
    // hash and cannot match a row from an earlier round.
    const std::string original = std::string("Alice/") + c.what + "/IMG_1.jpg";
    const Hash32 a = photo(original, std::string("photo ") + c.what);
    fs::create_directories(library / "Albums/Trip");
    const fs::path first = library / "Albums/Trip/IMG_1.jpg";
    c.put(library / original, first);
    // The inode of whatever was put there. Finding the same one after the pass shows that the file
    // was neither replaced nor relinked, even where it was adopted.
    const auto before = inode(first).first;

    const AlbumFolder trip{"t1", "Trip", {a}};
    const auto report = sync({trip});
    EXPECT_EQ(report.adopted, c.adopted);
    EXPECT_EQ(report.linked, c.linked);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].rel_path, c.entry);
    EXPECT_EQ(inode(first).first, before);
    // Kept as it is on the next pass too.
    EXPECT_EQ(sync({trip}), AlbumSync{});
    if (c.copy) {
      expect_consistent({}, {c.entry});
    } else {
      // Here the file at the first name has no row, since the entry went to "IMG_1 (2).jpg", so it
      // counts as a file the test put there.
      expect_consistent({"Albums/Trip/IMG_1.jpg"});
    }
    // Drop the album for the next case; files that are not plain second
    // links stay.
    sync({});
    fs::remove_all(library / "Albums");
  }
}

TEST_F(SyncTest, AnEntryReplacedByAnotherProgramIsLeftAndLinkedAgain) {
  const Hash32 a = photo("Alice/IMG_1.jpg", "photo a");
  const AlbumFolder trip{"t1", "Trip", {a}};
  sync({trip});
  // An editor saves a new file over the link's name.
  fs::remove(library / "Albums/Trip/IMG_1.jpg");
  // The original still holds the old inode, so this new file must get a different one. That is how
  // the row's path comes to name something that is no longer the photo's link.
  qor_testkit::write_file(library / "Albums/Trip/IMG_1.jpg", "edited photo a");
  const auto report = sync({trip});
  EXPECT_EQ(report.linked, 1u);
  // The edited file is not counted as unlinked because it is not removed: it may be the only copy
  // of the edit. The photo gets a fresh link at the next free name.
  EXPECT_EQ(report.unlinked, 0u);
  EXPECT_EQ(qor_testkit::read_file(library / "Albums/Trip/IMG_1.jpg"), "edited photo a");
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].rel_path, "Albums/Trip/IMG_1 (2).jpg");
  expect_consistent({"Albums/Trip/IMG_1.jpg"});
}

TEST_F(SyncTest, RenamingAnAlbumMovesItsFolderAndItsRows) {
  const Hash32 a = photo("Alice/IMG_1.jpg", "photo a");
  sync({{"t1", "Trip", {a}}});
  // The scan's row of the entry, which must follow the move.
  qor_library::index::FileRow entry_row;
  // The entry now has two records, its album link row and this file row. A rename has to change
  // the path in both.
  entry_row.rel_path = "Albums/Trip/IMG_1.jpg";
  entry_row.area = qor_library::index::file_area::kAlbums;
  entry_row.hash = a;
  entry_row.state = qor_library::index::file_state::kPresent;
  ASSERT_TRUE(
      lib->with_index([&](qor_library::index::Index& ix) { return ix.insert_file(entry_row); })
          .has_value());
  const auto before = inode(library / "Albums/Trip/IMG_1.jpg");

  const auto report = sync({{"t1", "Holiday", {a}}});
  EXPECT_EQ(report.renamed, 1u);
  EXPECT_EQ(report.linked, 0u);
  EXPECT_FALSE(fs::exists(library / "Albums/Trip"));
  // The pair holds the link count as well as the inode, so this also shows that the move neither
  // added nor dropped a link.
  EXPECT_EQ(inode(library / "Albums/Holiday/IMG_1.jpg"), before);
  EXPECT_EQ(rows(), (std::vector<AlbumLinkRow>{{"t1", a, "Albums/Holiday/IMG_1.jpg"}}));
  auto moved = lib->with_index(
      [](qor_library::index::Index& ix) { return ix.file_by_path("Albums/Holiday/IMG_1.jpg"); });
  ASSERT_TRUE(moved.has_value());
  // The outer result only says that the lookup worked. This inner check says that a row was found
  // at the new path.
  EXPECT_TRUE(moved->has_value());
  expect_consistent();

  // Only the case changes: the same folder, renamed in place.
  EXPECT_EQ(sync({{"t1", "holiday", {a}}}).renamed, 1u);
  EXPECT_EQ(album_files(), std::set<std::string>{"Albums/holiday/IMG_1.jpg"});
  expect_consistent();
}

TEST_F(SyncTest, SwappedNamesParkOneFolderAndAStoppedSwapIsFinishedNextTime) {
  // -1: one pass; 0: the process ended right after the parking rename,
  // before the rows moved; 1: the keep-going test said no after it.
  for (const int stop_after : {-1, 0, 1}) {
    SCOPED_TRACE(stop_after);
    fs::remove_all(library / "Albums");
    // The round number goes into paths and bytes, as in "Alice/-1/a.jpg", so photos of different
    // rounds never share a hash.
    const Hash32 a = photo("Alice/" + std::to_string(stop_after) + "/a.jpg",
                           "photo a" + std::to_string(stop_after));
    const Hash32 b = photo("Alice/" + std::to_string(stop_after) + "/b.jpg",
                           "photo b" + std::to_string(stop_after));
    sync({{"x", "One", {a}}, {"y", "Two", {b}}});
    const auto a_id = inode(library / "Albums/One/a.jpg");
    const auto b_id = inode(library / "Albums/Two/b.jpg");
    // Neither folder can take its new name while the other still has it. One must first step aside
    // to a parking name, which frees its old name for the other.
    const std::vector<AlbumFolder> swapped = {{"x", "Two", {a}}, {"y", "One", {b}}};

    if (stop_after > 0) {
      int asked = 0;
      // With stop_after 1 the first question gets yes (0 < 1) and the second gets no (1 < 1
      // fails), so the pass ends after the parking rename and before either final rename.
      auto stopped = sync_album_folders_while(*lib, swapped, [&] { return asked++ < stop_after; });
      ASSERT_TRUE(stopped.has_value());
      EXPECT_TRUE(stopped->stopped);
      // Parking is only half of a move and is not counted as a rename.
      EXPECT_EQ(stopped->renamed, 0u);
      // One's folder waits under a parking name; its rows went with it.
      EXPECT_TRUE(fs::exists(library / "Albums/.qor-moving-1/a.jpg"));
      EXPECT_FALSE(fs::exists(library / "Albums/One"));
      expect_consistent();
    }
    // Only the folder moves here; the rows still say Albums/One/a.jpg. The next pass has to
    // recognise the parked folder without help from the rows.
    if (stop_after == 0) fs::rename(library / "Albums/One", library / "Albums/.qor-moving-1");
    const auto report = sync(swapped);
    // Two in each round, also where the swap was begun earlier: the count is of albums that
    // reached their final name.
    EXPECT_EQ(report.renamed, 2u);
    EXPECT_FALSE(report.stopped);
    EXPECT_TRUE(report.errors.empty());
    // No new links, and the inodes below are unchanged, so the folders were moved and not built
    // again.
    EXPECT_EQ(report.linked, 0u);
    EXPECT_EQ(album_files(), (std::set<std::string>{"Albums/Two/a.jpg", "Albums/One/b.jpg"}));
    EXPECT_EQ(inode(library / "Albums/Two/a.jpg"), a_id);
    EXPECT_EQ(inode(library / "Albums/One/b.jpg"), b_id);
    expect_consistent();
    // An empty album list drops both albums, so the next round starts without their rows.
    sync({});
  }
}

TEST_F(SyncTest, AParkedFolderWhoseNameWasTakenMeanwhileGetsTheFirstFreeNumber) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  sync({{"x", "One", {a}}, {"y", "Two", {b}}});
  // One yes and then a no, which leaves album x parked while y still has the folder Two.
  int asked = 0;
  ASSERT_TRUE(
      sync_album_folders_while(*lib, std::vector<AlbumFolder>{{"x", "Two", {a}}, {"y", "One", {b}}},
                               [&] { return asked++ < 1; })
          .has_value());
  ASSERT_TRUE(fs::exists(library / "Albums/.qor-moving-1/a.jpg"));
  // Album x is renamed again, to a name someone has just used by hand.
  fs::create_directories(library / "Albums/Four");

  const auto report = sync({{"x", "Four", {a}}, {"y", "Two", {b}}});
  // The clash is reported, but x cannot stay under its parking name, so it goes to "Four (2)".
  // That fallback is not counted as a rename, and y already has the name it wants.
  EXPECT_EQ(report.errors, std::vector<std::string>{"Albums/Four: the folder exists already"});
  EXPECT_EQ(report.renamed, 0u);
  EXPECT_EQ(report.linked, 0u);
  EXPECT_EQ(album_files(), (std::set<std::string>{"Albums/Four (2)/a.jpg", "Albums/Two/b.jpg"}));
  expect_consistent();
}

TEST_F(SyncTest, TwoAlbumsInOneFolderLeaveItToTheOneWithMoreEntries) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  const Hash32 c = photo("Alice/c.jpg", "photo c");
  // Trip will have two entries in the shared folder and Beach one, so the folder stays with Trip
  // even though Beach comes first in the list.
  const std::vector<AlbumFolder> albums = {{"beach", "Beach", {c}}, {"trip", "Trip", {a, b}}};
  sync(albums);
  // Beach's entry ends up in Trip's folder (as an older program could
  // leave it).
  fs::rename(library / "Albums/Beach/c.jpg", library / "Albums/Trip/c.jpg");
  // The row is pointed at the moved file, so index and disk agree on the odd place and the pass
  // sees a real entry of Beach. The rename above leaves Albums/Beach behind as an empty folder.
  ASSERT_TRUE(lib->with_index([&](qor_library::index::Index& ix) {
                   return ix.insert_album_link({"beach", c, "Albums/Trip/c.jpg"});
                 })
                  .has_value());

  const auto report = sync(albums);
  // Only c moves: its link in Trip is removed and a new one is made in Beach. Trip's own two
  // entries are not touched.
  EXPECT_EQ(report.unlinked, 1u);
  EXPECT_EQ(report.linked, 1u);
  EXPECT_EQ(album_files(), (std::set<std::string>{"Albums/Beach/c.jpg", "Albums/Trip/a.jpg",
                                                  "Albums/Trip/b.jpg"}));
  expect_consistent();
}

TEST_F(SyncTest, AFolderMadeByHandAtTheWantedNameIsNeverTaken) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  sync({{"t1", "Trip", {a}}});
  fs::create_directories(library / "Albums/Beach");
  qor_testkit::write_file(library / "Albums/Beach/notes.txt", "mine");

  // A rename and a new photo in one pass. The refused rename costs one error line and the rest
  // goes on, so b is linked in the old folder Trip.
  const auto report = sync({{"t1", "Beach", {a, b}}});
  EXPECT_EQ(report.errors, std::vector<std::string>{"Albums/Beach: the folder exists already"});
  EXPECT_EQ(report.renamed, 0u);
  EXPECT_EQ(report.linked, 1u);
  EXPECT_EQ(album_files(), (std::set<std::string>{"Albums/Beach/notes.txt", "Albums/Trip/a.jpg",
                                                  "Albums/Trip/b.jpg"}));
  expect_consistent({"Albums/Beach/notes.txt"});
}

TEST_F(SyncTest, ANewAlbumUsesAFolderMadeByHandThatNoAlbumHolds) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  fs::create_directories(library / "Albums/Beach");
  qor_testkit::write_file(library / "Albums/Beach/notes.txt", "mine");
  // Unlike an album that already has a folder to move, a new album may put its links into an
  // existing one. The note in it stays, and no error is reported.
  const auto report = sync({{"b1", "Beach", {a}}});
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.linked, 1u);
  expect_consistent({"Albums/Beach/notes.txt"});
}

TEST_F(SyncTest, DeletingAnAlbumRemovesItsPlainLinksAndEmptyFolder) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  const Hash32 c = photo("Alice/c.jpg", "photo c");
  sync({{"t1", "Trip", {a, b}}, {"k1", "Kept", {c}}, {"s1", "Stay", {a}}});
  mark_gone("Alice/b.jpg");

  const auto report = sync({{"s1", "Stay", {a}}});
  // The two are a in Trip and c in Kept. The entry of b is the last link of its photo, so it
  // stays, and with it the folder Trip, while the emptied Kept is removed.
  EXPECT_EQ(report.unlinked, 2u);
  EXPECT_EQ(report.kept, 1u);
  EXPECT_FALSE(fs::exists(library / "Albums/Kept"));
  EXPECT_TRUE(fs::exists(library / "Albums/Trip/b.jpg"));
  EXPECT_EQ(rows(), (std::vector<AlbumLinkRow>{{"s1", a, "Albums/Stay/a.jpg"}}));
  expect_consistent({"Albums/Trip/b.jpg"});
}

TEST_F(SyncTest, WithoutHardLinkFoldersNothingIsTouched) {
  struct Case {
    const char* what;
    LibraryOptions options;
  };
  const std::vector<Case> cases = {
      {"copy kind", {.role = "viewer"}},
      {"none kind", {.fs = "exfat"}},
      {"setting off", {.album_folders = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_library(c.options);
    // Makes sure the case really turns the album folders off; otherwise the checks below would be
    // testing an ordinary pass.
    ASSERT_NE(lib->album_folders() == "hardlink" && lib->settings().album_folders, true);
    const Hash32 a = photo(std::string("Alice/") + c.what + ".jpg", c.what);
    // A row of an album that is not in the list, which a working pass would drop. That it is still
    // there afterwards shows the pass left before looking at the rows.
    ASSERT_TRUE(lib->with_index([&](qor_library::index::Index& ix) {
                     return ix.insert_album_link({"gone", a, "Albums/Gone/x.jpg"});
                   })
                    .has_value());
    EXPECT_EQ(sync({{"t1", "Trip", {a}}}), AlbumSync{});
    EXPECT_FALSE(fs::exists(library / "Albums"));
    EXPECT_EQ(rows().size(), 1u);
    // The cases reopen the same library folder, so the row is removed to let the next one again
    // count exactly one.
    ASSERT_TRUE(lib->with_index([&](qor_library::index::Index& ix) {
                     return ix.delete_album_link("gone", a);
                   })
                    .has_value());
  }
  // The capture covers the whole test, so none of the three passes logged an event.
  EXPECT_TRUE(logged("album folders").empty());
}

TEST_F(SyncTest, AKeepGoingTestThatSaysNoAtOnceChangesNoEntry) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  // Gives the next pass work of both kinds: the album "old" is missing from its list and "t1" is
  // new, so without the stop it would both remove and add entries.
  sync({{"old", "Old", {a}}});
  const auto before = album_files();
  int asked = 0;
  auto report =
      sync_album_folders_while(*lib, std::vector<AlbumFolder>{{"t1", "Trip", {a, b}}}, [&] {
        ++asked;
        return false;
      });
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->stopped);
  // One no is final: the pass does not ask again for later steps.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(report->linked + report->unlinked + report->renamed + report->kept, 0u);
  EXPECT_EQ(album_files(), before);
  EXPECT_EQ(rows().size(), 1u);
  const auto events = logged("album folders");
  ASSERT_FALSE(events.empty());
  // A stopped pass still logs its event. The last one is looked at because the first sync logged
  // one too.
  EXPECT_EQ(events.back().fields.at("stopped"), "true");
}

}  // namespace
