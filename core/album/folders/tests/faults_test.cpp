// Failures during the pass: the file system's become report lines and the
// pass goes on; the index's end the pass, and the next pass leaves disk and
// rows in agreement.

#include "folders_fixture.hpp"

namespace {

using namespace albumdirs_test;

using FaultsTest = AlbumDirsTest;

// Two photos in the blocked album still give one error, because its loop ends at the first photo
// whose folder cannot be made. The two links counted are those of the other album.
TEST_F(FaultsTest, AFolderThatCannotBeMadeIsOneLineAndTheOthersAreDone) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  fs::create_directories(library / "Albums");
  // A plain file at the wanted name keeps the folder from being made and must survive the pass.
  qor_testkit::write_file(library / "Albums/Broken", "a plain file");

  const auto report = sync({{"x", "Broken", {a, b}}, {"y", "Fine", {a, b}}});
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_TRUE(report.errors[0].starts_with("Albums/Broken: ")) << report.errors[0];
  EXPECT_EQ(report.linked, 2u);
  EXPECT_EQ(qor_testkit::read_file(library / "Albums/Broken"), "a plain file");
  expect_consistent({"Albums/Broken"});
  const auto events = logged("album folders");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.at("failed"), "1");
}

// The first sync sets up a folder to rename, so the failing pass has done both a rename and a link
// check before the index refuses a row.
TEST_F(FaultsTest, AnIndexErrorEndsThePassAndTheNextPassFinishes) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  const Hash32 c = photo("Alice/c.jpg", "photo c");
  sync({{"t1", "Trip", {a}}});
  const std::vector<AlbumFolder> albums = {{"t1", "Holiday", {a, b, c}}};
  // Only the row for b is refused. Photos are linked in list order, so a is already in place and c
  // has not been reached when the pass ends.
  sql("CREATE TRIGGER refuse_b BEFORE INSERT ON album_links WHEN NEW.rel_path LIKE '%/b.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");

  auto failed = sync_album_folders(*lib, albums);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get_if<qor_files::error::IndexError::Sqlite>(), nullptr)
      << failed.error().debug();
  // The rename and the entry before the failure stay; nothing after it.
  EXPECT_EQ(album_files(), std::set<std::string>{"Albums/Holiday/a.jpg"});
  expect_consistent();
  const auto warned = logged("album folders could not be synced");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].fields.at("error").find("refused by test"), std::string::npos);

  sql("DROP TRIGGER refuse_b;");
  const auto report = sync(albums);
  // Only b and c are new, since the entry of a survived the failed pass.
  EXPECT_EQ(report.linked, 2u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(album_files(), (std::set<std::string>{"Albums/Holiday/a.jpg", "Albums/Holiday/b.jpg",
                                                  "Albums/Holiday/c.jpg"}));
  expect_consistent();
}

// The rows name Trip, which is gone, while the entries are found under the wanted name. The rows
// then follow without a rename on disk.
TEST_F(FaultsTest, AFolderMovedByHandIsFollowedByTheRows) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  sync({{"t1", "Trip", {a}}});
  fs::rename(library / "Albums/Trip", library / "Albums/Holiday");
  const auto report = sync({{"t1", "Holiday", {a}}});
  // An empty report shows that following a folder moved by hand counts as neither a rename nor a
  // new link.
  EXPECT_EQ(report, AlbumSync{});
  EXPECT_EQ(rows()[0].rel_path, "Albums/Holiday/a.jpg");
  expect_consistent();
}

}  // namespace
