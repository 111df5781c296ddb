/*
 * Tests look-ups in an open library: the original file of a photo, the path of a file that belongs
 * to no photo, and the catalogue epoch. Rows are written straight into the index and files are put
 * on disk separately, so that the two can disagree. A path look-up with nothing to give returns an
 * empty optional and no error, while an unusable epoch is an error.
 */
#include <array>

#include "library_fixture.hpp"
#include "rows.hpp"

using namespace library_test;
namespace ix = qor_library::index;

namespace {

class WriterQueries : public OpenLibraryTest {
 protected:
  // rel is used byte for byte, so it may hold a name that is not valid UTF-8.
  void file_on_disk(const std::string& rel) {
    fs::create_directories((library / rel).parent_path());
    qor_testkit::write_file(library / rel, "picture");
  }
};

TEST_F(WriterQueries, OriginalFileIsTheFirstPresentPersonFolderFileOnly) {
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    // Photo 1: its first person-folder copy was deleted after the scan,
    // the second is still there.
    insert(i, file_row("Elsewhere/1.jpg", 1, ix::file_area::kElsewhere));
    insert(i,
           file_row("Sam/Phone/gone.jpg", 1, ix::file_area::kPersonFolder, ix::file_state::kGone));
    // The first present row in a person folder is the one that counts. Its file is not on disk at
    // first, so the answer is empty although second.jpg exists: the look-up does not move on to
    // the next copy.
    insert(i, file_row("Sam/Phone/first.jpg", 1));
    insert(i, file_row("Sam/Phone/second.jpg", 1));
    // Photo 2: present, and its row names the file.
    insert(i, file_row("Sam/Phone/two.jpg", 2));
    // Photo 3 is missing although a file row says present; photo 4 has
    // only a copy outside the person folders; photo 5's path is a folder.
    insert(i, file_row("Sam/Phone/three.jpg", 3));
    insert(i, file_row("Elsewhere/4.jpg", 4, ix::file_area::kElsewhere));
    insert(i, file_row("Sam/Phone/five", 5));
    for (auto [h, status] : std::array<std::pair<std::uint8_t, std::uint8_t>, 5>{
             {{1, 1}, {2, 1}, {3, ix::photo_status::kMissing}, {4, 1}, {5, 1}}}) {
      if (auto r = i.upsert_photo(photo_row(h, status)); !r) return r;
    }
    return {};
  });
  // first.jpg is left out on purpose. gone.jpg does exist, but its row says kGone, and the row
  // decides.
  for (const char* rel : {"Elsewhere/1.jpg", "Sam/Phone/gone.jpg", "Sam/Phone/second.jpg",
                          "Sam/Phone/two.jpg", "Sam/Phone/three.jpg", "Elsewhere/4.jpg"}) {
    file_on_disk(rel);
  }
  fs::create_directories(library / "Sam/Phone/five");

  struct Case {
    std::uint8_t hash;
    std::optional<fs::path> want;
  };
  // Hash 9 has no row at all and still gives an empty optional.
  for (const auto& c : std::vector<Case>{{1, std::nullopt},
                                         {2, library / "Sam/Phone/two.jpg"},
                                         {3, std::nullopt},
                                         {4, std::nullopt},
                                         {5, std::nullopt},
                                         {9, std::nullopt}}) {
    SCOPED_TRACE(int(c.hash));
    auto got = lib->original_file(hash_of(c.hash));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, c.want);
  }

  // Once the first copy is back, it is the one given.
  file_on_disk("Sam/Phone/first.jpg");
  EXPECT_EQ(lib->original_file(hash_of(1)).value(), library / "Sam/Phone/first.jpg");
}

TEST_F(WriterQueries, OriginalFileOpensTheFileSystemsOwnSpelling) {
  // A name that is not valid text is kept as the file system spells it.
  const std::string raw = std::string("Sam/Phone/caf") + char(0xE9) + ".jpg";
  // The path in the row has U+FFFD (EF BF BD) where the disk has the single byte E9, and disk_name
  // keeps the raw bytes. Only the raw name exists on disk, so a look-up by the row's path would
  // find no file.
  auto row = file_row("Sam/Phone/caf\xEF\xBF\xBD.jpg", 1);
  row.disk_name = std::vector<std::uint8_t>(raw.begin(), raw.end());
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    insert(i, row);
    return i.upsert_photo(photo_row(1));
  });
  file_on_disk(raw);
  EXPECT_EQ(lib->original_file(hash_of(1)).value(), library / raw);
}

TEST_F(WriterQueries, UnknownFilePathOnlyWhileTheFileIsListed) {
  std::int64_t listed = 0, photo = 0, other_kind = 0, rooted = 0;
  write_rows(*lib, [&](ix::Index& i) -> ix::Result<void> {
    listed = insert(i, file_row("Downloads/scan.JPG", 7, ix::file_area::kElsewhere));
    photo = insert(i, file_row("Downloads/known.jpg", 8, ix::file_area::kElsewhere));
    other_kind = insert(i, file_row("Downloads/notes.txt", 9, ix::file_area::kElsewhere));
    // A stored path never leads out of the library folder.
    rooted = insert(i, file_row("/tmp/outside.jpg", 6, ix::file_area::kElsewhere));
    return i.upsert_photo(photo_row(8));
  });
  // scan.JPG matches "jpg", so the case of an ending is ignored. The test puts none of these files
  // on disk: the path comes from the row.
  const std::array<std::string_view, 2> media{"jpg", "heic"};
  EXPECT_EQ(lib->unknown_file_path(listed, media).value(), library / "Downloads/scan.JPG");
  EXPECT_EQ(lib->unknown_file_path(photo, media).value(), std::nullopt);
  EXPECT_EQ(lib->unknown_file_path(other_kind, media).value(), std::nullopt);
  EXPECT_EQ(lib->unknown_file_path(listed + 1000, media).value(), std::nullopt);
  // In std::filesystem an absolute right side of / replaces the left, so a plain join would give
  // /tmp/outside.jpg. The leading slash has to go first.
  EXPECT_EQ(lib->unknown_file_path(rooted, media).value(), library / "tmp/outside.jpg");
}

TEST_F(WriterQueries, CatalogueEpochIsTheOneTheFileRecords) {
  auto epoch = lib->catalogue_epoch();
  ASSERT_TRUE(epoch.has_value()) << epoch.error().debug();
  // The tool ends its output with a line break, hence the one added here.
  EXPECT_EQ(
      sqlite3_lines(lib->index_path(), "SELECT value FROM meta WHERE key = 'catalogue_epoch'"),
      std::to_string(*epoch) + "\n");

  // A negative number is not handed out as an epoch but reported as not found.
  write_rows(*lib, [](ix::Index& i) { return i.set_meta("catalogue_epoch", "-1"); });
  auto bad = lib->catalogue_epoch();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "not_found");
}

}  // namespace
