/*
 * Checks which path, file name and previews the library answers for one photo, and which photos it
 * lists as missing. The tests add photo, file and preview rows through the fixture and read them
 * back with photo, photo_state and missing. Answers are nested: the outer result tells whether the
 * read worked, the optional inside whether the photo has details, and even then its path may be
 * empty. With the viewer fixture the path comes from a cached original instead of a file row.
 */
#include "reads_fixture.hpp"

namespace details_test {

using namespace library_test;
using library_test::reads::hash_of;

namespace {

// One file row to add. State comes before area, and the table fills the fields by position.
struct Copy {
  std::string rel_path;
  std::uint8_t state;
  std::uint8_t area;
};

}  // namespace

// Only a present row can be chosen, and among those a person folder beats Albums even when the
// Albums row was added first. The photo's own status does not decide: a missing photo whose copy
// is present gets that copy's path.
TEST_F(ReadsTest, DetailsChooseThePersonFolderCopy) {
  struct Case {
    const char* what;
    std::uint8_t status;
    std::vector<Copy> copies;
    std::optional<std::string> want;  // relative path of the chosen copy
  };
  using namespace ix::file_state;
  using namespace ix::file_area;
  const std::vector<Case> cases = {
      {"person folder over Albums recorded first",
       ix::photo_status::kHere,
       {{"Albums/Trip/a.jpg", kPresent, kAlbums}, {"Anna/2024/a.jpg", kPresent, kPersonFolder}},
       "Anna/2024/a.jpg"},
      {"only in Albums",
       ix::photo_status::kHere,
       {{"Albums/Trip/b.jpg", kPresent, kAlbums}},
       "Albums/Trip/b.jpg"},
      {"first present of two elsewhere",
       ix::photo_status::kHere,
       {{"Loose/gone.jpg", kGone, kElsewhere},
        {"Loose/c1.jpg", kPresent, kElsewhere},
        {"Loose/c2.jpg", kPresent, kElsewhere}},
       "Loose/c1.jpg"},
      {"content changed is never chosen",
       ix::photo_status::kHere,
       {{"Anna/d.jpg", kChanged, kPersonFolder}},
       std::nullopt},
      {"missing photo without a copy",
       ix::photo_status::kMissing,
       {{"Anna/e.jpg", kMissing, kPersonFolder}},
       std::nullopt},
      {"missing photo whose copy came back",
       ix::photo_status::kMissing,
       {{"Anna/f.jpg", kMissing, kPersonFolder}, {"Anna/f2.jpg", kPresent, kPersonFolder}},
       "Anna/f2.jpg"},
      {"a file directly in the folder",
       ix::photo_status::kHere,
       {{"g.jpg", kPresent, kElsewhere}},
       "g.jpg"},
  };
  // Each case gets its own hash, because the rows of earlier cases stay in the index.
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Hash32 h = hash_of(n++);
    add_photo(photo_row(h, 1000, c.status));
    add_preview(h, 320);
    // Recorded like the 320 preview but with a cut file, so it must not show up in the list of
    // previews below.
    add_preview(h, 1600, PreviewFile::kCut);
    for (const auto& copy : c.copies) add_file(h, copy.rel_path, copy.state, copy.area);
    auto details = lib->photo(h);
    ASSERT_TRUE(details.has_value()) << details.error().debug();
    // Holds even where no copy is wanted: such a photo has details, just no path.
    ASSERT_TRUE(details->has_value());
    EXPECT_EQ((*details)->row.hash, h);
    EXPECT_EQ((*details)->previews, std::vector<std::uint32_t>{320});
    if (c.want) {
      EXPECT_EQ((*details)->path, library / *c.want);
      // For "Anna/2024/a.jpg" the last slash is at 9, so the name starts at 10 and is "a.jpg";
      // "g.jpg" has no slash and is taken whole.
      const auto slash = c.want->rfind('/');
      EXPECT_EQ((*details)->file_name,
                slash == std::string::npos ? *c.want : c.want->substr(slash + 1));
    } else {
      EXPECT_FALSE((*details)->path.has_value());
      EXPECT_FALSE((*details)->file_name.has_value());
    }
  }
}

// The row's path is readable text, with the accent as a combining character, while the name on
// disk holds the single byte E9, which is not valid UTF-8 there. The path must carry the raw
// bytes, or the file could not be opened; file_name keeps the text.
TEST_F(ReadsTest, DetailsOpenTheFileByItsNameOnDisk) {
  const Hash32 h = hash_of(1);
  add_photo(photo_row(h, 1000));
  auto f = file_row(h, "Anna/Cafe\u0301.jpg");
  const std::string raw = "Anna/Caf\xe9.jpg";
  f.disk_name = std::vector<std::uint8_t>(raw.begin(), raw.end());
  add_file(f);
  auto details = lib->photo(h);
  ASSERT_TRUE(details.has_value() && details->has_value());
  EXPECT_EQ((*details)->path->native(), library.native() + "/" + raw);
  EXPECT_EQ((*details)->file_name, "Cafe\u0301.jpg");
}

// A deleted photo has no details although a present file row exists for it. photo_state is what
// tells it from an unknown one: status 4 against no value.
TEST_F(ReadsTest, DeletedAndUnknownPhotosHaveNoDetails) {
  const Hash32 deleted = hash_of(1), unknown = hash_of(2);
  add_photo(photo_row(deleted, 1000, ix::photo_status::kDeletedHere));
  add_file(deleted, "Anna/kept.jpg");
  auto details = lib->photo(deleted);
  ASSERT_TRUE(details.has_value());
  EXPECT_FALSE(details->has_value());
  EXPECT_EQ(lib->photo_state(deleted).value(), std::optional<std::uint8_t>(4));

  details = lib->photo(unknown);
  ASSERT_TRUE(details.has_value());
  EXPECT_FALSE(details->has_value());
  EXPECT_EQ(lib->photo_state(unknown).value(), std::nullopt);

  for (std::uint8_t status : {1, 2, 3}) {
    // Gives hashes 11 to 13, clear of the two used above.
    const Hash32 h = hash_of(static_cast<std::uint8_t>(10 + status));
    add_photo(photo_row(h, 1000, status));
    EXPECT_EQ(lib->photo_state(h).value(), std::optional<std::uint8_t>(status));
  }
}

// Neither photo has a file row. The path is found through the cache, and only if a regular file is
// there.
TEST_F(ViewerReadsTest, CatalogueDetailsAnswerTheCachedOriginal) {
  const Hash32 cached = hash_of(1), absent = hash_of(2);
  auto row = photo_row(cached, 1000, ix::photo_status::kElsewhere);
  row.original_name = "Sunset.JPEG";
  add_photos({row, photo_row(absent, 900, ix::photo_status::kElsewhere)});
  // The place follows from the hash and the original name, so the row must carry the same name for
  // the lookup to find the file.
  const auto path = lib->cache_path(cached, "Sunset.JPEG");
  put_file(path);

  auto details = lib->photo(cached);
  ASSERT_TRUE(details.has_value() && details->has_value());
  EXPECT_EQ((*details)->path, path);
  EXPECT_EQ((*details)->file_name, "Sunset.JPEG");

  details = lib->photo(absent);
  ASSERT_TRUE(details.has_value() && details->has_value());
  EXPECT_FALSE((*details)->path.has_value());
  EXPECT_FALSE((*details)->file_name.has_value());

  // A folder of that name is not a cached original.
  fs::remove(path);
  // Works only because the file was removed first; a folder cannot be made where a file stands.
  fs::create_directories(path);
  details = lib->photo(cached);
  ASSERT_TRUE(details.has_value() && details->has_value());
  EXPECT_FALSE((*details)->path.has_value());
}

// Missing photos come newest first, undated ones last. Of the two at 5000, hash 5 comes before
// hash 4 although it was added later.
TEST_F(ReadsTest, MissingPhotosWithWhereTheirFileWas) {
  auto none = lib->missing();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const Hash32 two_rows = hash_of(1), all_gone = hash_of(2), no_rows = hash_of(3),
               tie_low = hash_of(4), tie_high = hash_of(5), undated = hash_of(6), here = hash_of(7);
  using ix::photo_status::kMissing;
  auto with_device = photo_row(two_rows, 9000, kMissing);
  with_device.source_device = device(9);
  add_photos({with_device, photo_row(all_gone, 8000, kMissing), photo_row(no_rows, 7000, kMissing),
              photo_row(tie_low, 5000, kMissing), photo_row(tie_high, 5000, kMissing),
              photo_row(undated, std::nullopt, kMissing), photo_row(here, 6000)});
  // Added before the second row and therefore expected in the answer, even though the second has
  // the earlier gone time, 50 against 111.
  auto first = file_row(two_rows, "Anna/first.jpg", ix::file_state::kMissing);
  first.gone_since_ms = 111;
  auto second = file_row(two_rows, "Anna/second.jpg", ix::file_state::kMissing);
  second.gone_since_ms = 50;
  // Added first of the three, yet skipped: despite its name the row is in state gone, and only a
  // missing row gives the path.
  add_file(file_row(two_rows, "Anna/present.jpg", ix::file_state::kGone));
  add_file(first);
  add_file(second);
  add_file(all_gone, "Anna/gone.jpg", ix::file_state::kGone);
  auto t = file_row(tie_high, "Ben/t.jpg", ix::file_state::kMissing);
  // A negative time has to come back unchanged and not be taken for no time.
  t.gone_since_ms = -5;
  add_file(t);

  auto items = lib->missing();
  ASSERT_TRUE(items.has_value()) << items.error().debug();
  // The photo dated 6000 is here and so absent from the list. Photos without a missing row stay
  // listed, with an empty path and no time.
  const std::vector<MissingItem> want = {
      {two_rows, device(9), library / "Anna/first.jpg", 111},
      {all_gone, std::nullopt, {}, std::nullopt},
      {no_rows, std::nullopt, {}, std::nullopt},
      {tie_high, std::nullopt, library / "Ben/t.jpg", -5},
      {tie_low, std::nullopt, {}, std::nullopt},
      {undated, std::nullopt, {}, std::nullopt},
  };
  EXPECT_EQ(*items, want);
}

}  // namespace details_test
