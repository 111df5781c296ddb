// Album folders from before the index (an index rebuilt while the folders
// stayed on disk) taken back instead of a second set beside them, on a real
// library; birth times checked with `stat -c %W`, rows with sqlite3.

#include <chrono>

#include "folders_fixture.hpp"
#include "qor/library/index/index.hpp"

namespace {

using namespace albumdirs_test;
using qor_library::index::AlbumLinkRow;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TakeBackTest : public AlbumDirsTest {
 protected:
  // A test cannot age a folder: the index is said to be made later.
  void index_made_at(const std::string& created_ms) {
    ASSERT_TRUE(lib->with_index([&](qor_library::index::Index& ix) {
                     return ix.set_meta("created_ms", created_ms);
                   })
                    .has_value());
  }
  void index_made_now() { index_made_at(std::to_string(now_ms() + 1000)); }

  // The new index knows the album folders' files as files, not as entries.
  void rebuild() {
    sql("DELETE FROM album_links;");
    for (const std::string& rel : album_files()) file_row(rel);
  }

  void file_row(const std::string& rel) {
    qor_library::index::FileRow row;
    row.rel_path = rel;
    row.area = qor_library::index::file_area::kAlbums;
    row.size = fs::file_size(library / rel);
    row.hash = qor_files::hash_file(library / rel).value().hash;
    row.state = qor_library::index::file_state::kPresent;
    ASSERT_TRUE(lib->with_index([&](qor_library::index::Index& ix) { return ix.insert_file(row); })
                    .has_value());
  }

  // An old entry: a hard link of the original with its file row.
  void old_link(const std::string& original, const std::string& rel) {
    fs::create_directories((library / rel).parent_path());
    fs::create_hard_link(library / original, library / rel);
    file_row(rel);
  }

  // `stat -c %W`: the birth time in seconds, 0 when unknown.
  long long birth_tool(const std::string& rel) {
    auto r = qor_testkit::run_command("stat -c '%W' " + quoted(library / rel));
    EXPECT_EQ(r.status, 0) << r.err;
    return std::stoll(r.out);
  }

  std::string created_ms() {
    return lib->with_index([](qor_library::index::Index& ix) { return ix.meta("created_ms"); })
        .value()
        .value_or("");
  }

  // The step alone, with the rows the test gives.
  AlbumSync take_back(
      const std::vector<AlbumFolder>& albums, std::vector<LinkRows> rows,
      const TakeBackSeams& seams = {}, const KeepGoing& keep_going = [] { return true; }) {
    const std::vector<std::string> wanted = [&] {
      std::vector<std::string> out;
      for (const std::string& name : folder_names(albums)) out.push_back(album_path(name));
      return out;
    }();
    rows.resize(albums.size());
    AlbumSync report;
    auto r = take_back_old_folders(*lib, albums, wanted, rows, report, keep_going, seams);
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return report;
  }
};

TEST_F(TakeBackTest, AnAlbumsFolderIsTakenBackAfterARebuild) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  const Hash32 c = photo("Bob/a.jpg", "photo c");
  const std::vector<AlbumFolder> albums = {{"t1", "Trip", {a, b, c}}};
  sync(albums);
  const auto before = sqlite_rows();
  const auto files = album_files();
  ASSERT_EQ(files.size(), 3u);
  const auto inode_a = inode(library / "Albums/Trip/a.jpg");

  rebuild();
  index_made_now();
  ASSERT_TRUE(sqlite_rows().empty());
  // The folder was born before the index by the file system's own count.
  const long long birth = birth_tool("Albums/Trip");
  ASSERT_GT(birth, 0);
  EXPECT_LT(birth * 1000, std::stoll(created_ms()));

  const auto report = sync(albums);
  EXPECT_EQ(report.taken_back, 1u);
  EXPECT_EQ(report.linked, 0u);
  EXPECT_EQ(report.unlinked, 0u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(sqlite_rows(), before);
  EXPECT_EQ(album_files(), files);
  EXPECT_EQ(inode(library / "Albums/Trip/a.jpg"), inode_a);
  expect_consistent();
  EXPECT_EQ(logged("album folders").back().fields.at("taken_back"), "1");

  // Taken back, the folder is the album's: the next pass has nothing to do.
  EXPECT_EQ(sync(albums), AlbumSync{});
}

TEST_F(TakeBackTest, SpareLinksGoAndTheOthersAreTakenBack) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  photo("Alice/x.jpg", "photo x");
  old_link("Alice/a.jpg", "Albums/Trip/a.jpg");
  old_link("Alice/b.jpg", "Albums/Trip/b.jpg");
  // Not in the album.
  old_link("Alice/x.jpg", "Albums/Trip/x.jpg");
  // Same name key, later in byte order: a already has its row by then.
  old_link("Alice/a.jpg", "Albums/trip/a.jpg");
  index_made_now();
  const auto stamp_x = inode(library / "Alice/x.jpg").first;

  const auto report = sync({{"t1", "Trip", {a, b}}});
  EXPECT_EQ(report.taken_back, 2u);
  EXPECT_EQ(report.unlinked, 2u);
  EXPECT_EQ(report.linked, 0u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_FALSE(fs::exists(library / "Albums/trip"));
  EXPECT_EQ(sqlite_rows().size(), 2u);
  EXPECT_EQ(album_files(), (std::set<std::string>{"Albums/Trip/a.jpg", "Albums/Trip/b.jpg"}));
  // The removed link was a second link: the photo is still there.
  EXPECT_EQ(inode(library / "Alice/x.jpg"), std::make_pair(stamp_x, nlink_t{1}));
  // The removed links' rows went with them, before any scan.
  for (const char* rel : {"Albums/Trip/x.jpg", "Albums/trip/a.jpg"}) {
    EXPECT_EQ(lib->with_index([&](qor_library::index::Index& ix) { return ix.file_by_path(rel); })
                  .value(),
              std::nullopt)
        << rel;
  }
  EXPECT_TRUE(lib->with_index([&](qor_library::index::Index& ix) {
                   return ix.file_by_path("Albums/Trip/a.jpg");
                 })
                  .value()
                  .has_value());
  expect_consistent();
}

TEST_F(TakeBackTest, AFolderMatchingNoAlbumLosesItsLinksAndGoes) {
  photo("Alice/a.jpg", "photo a");
  photo("Alice/b.jpg", "photo b");
  old_link("Alice/a.jpg", "Albums/Old/a.jpg");
  old_link("Alice/b.jpg", "Albums/Old/b.jpg");
  index_made_now();

  const auto report = take_back({}, {});
  EXPECT_EQ(report.taken_back, 1u);
  EXPECT_EQ(report.unlinked, 2u);
  EXPECT_FALSE(fs::exists(library / "Albums/Old"));
  EXPECT_EQ(inode(library / "Alice/a.jpg").second, 1u);
  EXPECT_EQ(inode(library / "Alice/b.jpg").second, 1u);
}

TEST_F(TakeBackTest, AFailedRemovalIsOneLineAndTheRestGoesOn) {
  photo("Alice/a.jpg", "photo a");
  photo("Alice/b.jpg", "photo b");
  old_link("Alice/a.jpg", "Albums/Old/a.jpg");
  old_link("Alice/b.jpg", "Albums/Old/b.jpg");
  index_made_now();
  TakeBackSeams seams;
  seams.remove_file = [&](const fs::path& path) -> qor_files::Result<void> {
    if (path.filename() == "a.jpg") {
      return std::unexpected(qor_files::error::IndexError(qor_files::error::IndexError::Io{
          "remove", path, std::make_error_code(std::errc::operation_not_permitted)}));
    }
    return sfs.remove_file(path);
  };

  const auto report = take_back({}, {}, seams);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_TRUE(report.errors[0].starts_with("Albums/Old/a.jpg: ")) << report.errors[0];
  EXPECT_EQ(report.unlinked, 1u);
  EXPECT_EQ(report.taken_back, 1u);
  EXPECT_TRUE(fs::exists(library / "Albums/Old/a.jpg"));
  EXPECT_FALSE(fs::exists(library / "Albums/Old/b.jpg"));
}

TEST_F(TakeBackTest, AnIndexErrorEndsThePass) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  old_link("Alice/a.jpg", "Albums/Trip/a.jpg");
  index_made_now();
  sql("CREATE TRIGGER refuse BEFORE INSERT ON album_links "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");

  auto failed = sync_album_folders(*lib, std::vector<AlbumFolder>{{"t1", "Trip", {a}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("refused by test"), std::string::npos)
      << failed.error().debug();
  // The pass went no further: no second link was made beside the old one.
  EXPECT_EQ(album_files(), std::set<std::string>{"Albums/Trip/a.jpg"});
  EXPECT_TRUE(sqlite_rows().empty());

  sql("DROP TRIGGER refuse;");
  const auto report = sync({{"t1", "Trip", {a}}});
  EXPECT_EQ(report.taken_back, 1u);
  EXPECT_EQ(report.linked, 0u);
  expect_consistent();
}

// Folders holding anything but their own links, and folders that are no
// candidates, are not touched and not counted.
TEST_F(TakeBackTest, FoldersLeftAlone) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  photo("Alice/b.jpg", "photo b");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // "now": made just after the folder.
    std::string created_ms = "now";
    LinkRows rows = {};
    bool keep_going = true;
  };
  const std::vector<Case> cases = {
      {"a note", [&] { qor_testkit::write_file(library / "Albums/Trip/note.txt", "hello"); }},
      {"a sub-folder", [&] { fs::create_directories(library / "Albums/Trip/inner"); }},
      {"a link without a file row",
       [&] { fs::create_hard_link(library / "Alice/b.jpg", library / "Albums/Trip/b.jpg"); }},
      {"a copy, not a link",
       [&] {
         fs::copy_file(library / "Alice/b.jpg", library / "Albums/Trip/b.jpg");
         file_row("Albums/Trip/b.jpg");
       }},
      {"a symbolic link",
       [&] { fs::create_symlink(library / "Alice/b.jpg", library / "Albums/Trip/b.jpg"); }},
      {"a name that is not UTF-8",
       [&] { fs::create_hard_link(library / "Alice/b.jpg", library / "Albums/Trip/b\xff.jpg"); }},
      {"born after the index", [] {}, "1000"},
      {"its name key used by a row", [] {}, "now",
       LinkRows{AlbumLinkRow{"t1", a, "Albums/TRIP/x.jpg"}}},
      {"created_ms missing", [&] { sql("DELETE FROM meta WHERE key = 'created_ms';"); }, ""},
      {"created_ms not a number", [] {}, "abc"},
      {"created_ms negative", [] {}, "-9000000000000"},
      {"stopped", [] {}, "now", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library / "Albums");
    fs::create_directories(library / "Albums/Trip");
    // A symbolic link to a folder is not a folder.
    fs::create_directory_symlink(library / "Albums/Trip", library / "Albums/Zed");
    sql("DELETE FROM files WHERE rel_path LIKE 'Albums/%';");
    old_link("Alice/a.jpg", "Albums/Trip/a.jpg");
    if (c.created_ms == "now") {
      index_made_now();
    } else if (!c.created_ms.empty()) {
      index_made_at(c.created_ms);
    }
    c.arrange();
    const auto files = album_files();
    const auto report =
        take_back({{"t1", "Trip", {a}}}, {c.rows}, {}, [&] { return c.keep_going; });
    AlbumSync expected;
    expected.stopped = !c.keep_going;
    EXPECT_EQ(report, expected);
    EXPECT_EQ(album_files(), files);
    EXPECT_EQ(inode(library / "Alice/a.jpg").second, 2u);
    EXPECT_TRUE(sqlite_rows().empty());
  }
}

TEST_F(TakeBackTest, CreatedMsWithAPlusIsANumber) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  old_link("Alice/a.jpg", "Albums/Trip/a.jpg");
  index_made_at("+" + std::to_string(now_ms() + 1000));
  const auto report = take_back({{"t1", "Trip", {a}}}, {});
  EXPECT_EQ(report.taken_back, 1u);
  EXPECT_EQ(sqlite_rows(), (std::map<std::string, std::string>{{"Albums/Trip/a.jpg", a.text()}}));
}

// Where the file system keeps no birth times, no folder is known to be
// older than the index: the pass makes its own entries beside the old ones.
TEST_F(TakeBackTest, WithoutBirthTimesNothingIsTakenBack) {
  const Hash32 a = photo("Alice/a.jpg", "photo a");
  const Hash32 b = photo("Alice/b.jpg", "photo b");
  old_link("Alice/a.jpg", "Albums/Trip/a.jpg");
  old_link("Alice/b.jpg", "Albums/Trip/b.jpg");
  index_made_now();
  TakeBackSeams seams;
  seams.birth_ms = [](const fs::path&) { return std::optional<std::int64_t>(); };

  auto report = sync_album_folders_while(
      *lib, std::vector<AlbumFolder>{{"t1", "Trip", {a, b}}}, [] { return true; }, seams);
  ASSERT_TRUE(report.has_value()) << report.error().debug();
  EXPECT_EQ(report->taken_back, 0u);
  EXPECT_EQ(report->linked, 2u);
  EXPECT_EQ(album_files(),
            (std::set<std::string>{"Albums/Trip/a.jpg", "Albums/Trip/b.jpg",
                                   "Albums/Trip/a (2).jpg", "Albums/Trip/b (2).jpg"}));
  expect_consistent({"Albums/Trip/a.jpg", "Albums/Trip/b.jpg"});
}

TEST(BirthTime, OnlyWhenTheFileSystemGivesOne) {
  EXPECT_EQ(birth_ms_of(STATX_BTIME | STATX_MTIME, 1'700'000'000, 123'456'789), 1'700'000'000'123);
  EXPECT_EQ(birth_ms_of(STATX_BASIC_STATS, 1'700'000'000, 0), std::nullopt);
  EXPECT_EQ(birth_ms_of(STATX_BTIME, -2, 500'000'000), -1500);
}

TEST_F(TakeBackTest, BirthTimeAgreesWithStat) {
  fs::create_directories(library / "Albums/Trip");
  const auto birth = folder_birth_ms(library / "Albums/Trip");
  const long long tool = birth_tool("Albums/Trip");
  if (tool == 0) GTEST_SKIP() << "this file system keeps no birth times";
  ASSERT_TRUE(birth.has_value());
  EXPECT_EQ(*birth / 1000, tool);
  EXPECT_EQ(folder_birth_ms(library / "Albums/None"), std::nullopt);
}

}  // namespace
