// Reports, album links and the Viewer catalogue.

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "photo_rows_support.hpp"
#include "qor/library/index/index.hpp"

namespace qor_library::index::small_tables_test {
namespace {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using test::photo_rows::Fresh;
using test::photo_rows::hash_of;
using test::photo_rows::photo_here;

// An open report is known by its kind, photo and path together. Adding the same one again returns
// the id that is already there, and two missing values count as equal for this.
TEST(Reports, AnOpenReportIsNotAddedTwice) {
  Fresh f;
  const auto first =
      f.index.add_report(report_kind::kMassChange, std::nullopt, std::nullopt, 10).value();
  EXPECT_EQ(f.index.add_report(report_kind::kMassChange, std::nullopt, std::nullopt, 20).value(),
            first);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM reports"), 1);
  // Answering the report closes it, so the next call with the same values makes a new row with a
  // new id.
  f.exec("UPDATE reports SET answered_ms = 30, answer = 1");
  const auto third =
      f.index.add_report(report_kind::kMassChange, std::nullopt, std::nullopt, 40).value();
  EXPECT_NE(third, first);
  // Only the new report is listed; the answered one stays in the table but is no longer open.
  EXPECT_EQ(
      f.index.open_reports(report_kind::kMassChange).value(),
      (std::vector<ReportRow>{{third, report_kind::kMassChange, std::nullopt, std::nullopt, 40}}));

  // Another path, kind or photo is another report.
  const auto a =
      f.index.add_report(report_kind::kMissingFile, hash_of(1), "Anna/a.jpg", 50).value();
  const auto b =
      f.index.add_report(report_kind::kMissingFile, hash_of(1), "Anna/b.jpg", 60).value();
  // The repeated call returns the id of the open report and leaves its time alone: the list below
  // still shows 50, not 70.
  EXPECT_EQ(f.index.add_report(report_kind::kMissingFile, hash_of(1), "Anna/a.jpg", 70).value(), a);
  const auto c =
      f.index.add_report(report_kind::kContentChanged, hash_of(1), "Anna/a.jpg", 80).value();
  EXPECT_NE(a, b);
  EXPECT_NE(c, a);
  EXPECT_EQ(f.index.open_reports(report_kind::kMissingFile).value(),
            (std::vector<ReportRow>{{a, 1, hash_of(1), "Anna/a.jpg", 50},
                                    {b, 1, hash_of(1), "Anna/b.jpg", 60}}));

  // Closing goes by kind and photo without regard to the path, so both a and b are answered by one
  // call and the count is 2.
  EXPECT_EQ(
      f.index.close_reports(report_kind::kMissingFile, hash_of(1), 90, report_answer::kCameBack)
          .value(),
      2u);
  // Answered reports are not touched again. The count is 0, and the query below still finds both
  // with the time 90 rather than 95.
  EXPECT_EQ(
      f.index.close_reports(report_kind::kMissingFile, hash_of(1), 95, report_answer::kCameBack)
          .value(),
      0u);
  EXPECT_TRUE(f.index.open_reports(report_kind::kMissingFile).value().empty());
  EXPECT_EQ(
      f.count("SELECT COUNT(*) FROM reports WHERE kind = 1 AND answered_ms = 90 AND answer = 1"),
      2);
  // The report of the other kind for the same photo stays open.
  EXPECT_EQ(f.index.open_reports(report_kind::kContentChanged).value().size(), 1u);

  // A stored hash of another length reads as none.
  f.exec("UPDATE reports SET hash = x'0102' WHERE id = " + std::to_string(c));
  EXPECT_EQ(f.index.open_reports(report_kind::kContentChanged).value().at(0).hash, std::nullopt);
}

// A link is unique in two ways: by album and photo, and by path. One insert can therefore push out
// two older rows.
TEST(AlbumLinks, InsertReplacesByPhotoAndByPath) {
  Fresh f;
  f.must(f.index.insert_album_link({"X", hash_of(1), "Albums/X/b.jpg"}));
  f.must(f.index.insert_album_link({"Y", hash_of(2), "Albums/X/a.jpg"}));
  // Same album and photo as the first, same path as the second: both go.
  f.must(f.index.insert_album_link({"X", hash_of(1), "Albums/X/a.jpg"}));
  EXPECT_EQ(f.index.album_links().value(),
            (std::vector<AlbumLinkRow>{{"X", hash_of(1), "Albums/X/a.jpg"}}));

  f.must(f.index.insert_album_link({"X", hash_of(2), "Albums/X/c.jpg"}));
  f.must(f.index.delete_album_link("X", hash_of(1)));
  // Album Z has no link to this photo. The call still succeeds, and X's link to the same photo
  // stays, so the album has to match too.
  f.must(f.index.delete_album_link("Z", hash_of(2)));
  EXPECT_EQ(f.index.album_links().value(),
            (std::vector<AlbumLinkRow>{{"X", hash_of(2), "Albums/X/c.jpg"}}));
}

TEST(AlbumLinks, RenameAndMove) {
  Fresh f;
  for (const AlbumLinkRow& row : std::vector<AlbumLinkRow>{
           {"X", hash_of(1), "Albums/Trip/a.jpg"},
           {"X", hash_of(2), "Albums/Trip/sub/b.jpg"},
           {"X", hash_of(3), "Albums/Trip 2x/c.jpg"},  // beside the folder, not in it
           {"Y", hash_of(4), "Albums/Trip/d.jpg"},     // another album in the same folder
       }) {
    f.must(f.index.insert_album_link(row));
  }
  // The folder must match up to a slash, so "Albums/Trip 2x" is left alone, and only links of the
  // named album move. What follows the folder is kept: "Albums/Trip/sub/b.jpg" becomes
  // "Albums/Trip 2/sub/b.jpg".
  EXPECT_EQ(f.index.move_album_links("X", "Albums/Trip", "Albums/Trip 2").value(), 2u);
  EXPECT_EQ(f.index.album_links().value(), (std::vector<AlbumLinkRow>{
                                               {"X", hash_of(1), "Albums/Trip 2/a.jpg"},
                                               {"X", hash_of(2), "Albums/Trip 2/sub/b.jpg"},
                                               {"X", hash_of(3), "Albums/Trip 2x/c.jpg"},
                                               {"Y", hash_of(4), "Albums/Trip/d.jpg"},
                                           }));
  // A new path that is taken fails the whole move.
  f.must(f.index.insert_album_link({"Z", hash_of(5), "Albums/New/a.jpg"}));
  f.must(f.index.insert_album_link({"Z", hash_of(6), "Albums/Old/a.jpg"}));
  f.must(f.index.insert_album_link({"Z", hash_of(7), "Albums/Old/b.jpg"}));
  // Moving a.jpg would hit the path held by hash 5. Moving b.jpg alone would work, but the move is
  // one unit, so the query below still finds both links under Albums/Old.
  auto clash = f.index.move_album_links("Z", "Albums/Old", "Albums/New");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(sqlite_primary(clash.error()), 19);  // constraint
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM album_links WHERE rel_path LIKE 'Albums/Old/%'"), 2);

  // A link that does not exist gives false and not an error; true means that a row was renamed.
  EXPECT_FALSE(f.index.rename_album_link("Q", "X", hash_of(1)).value());
  EXPECT_TRUE(f.index.rename_album_link("Y", "W", hash_of(4)).value());
  f.must(f.index.insert_album_link({"W", hash_of(1), "Albums/W/a.jpg"}));
  // Album W already has a link to hash 1. Renaming does not push out the older link as an insert
  // would, but fails on the constraint.
  auto taken = f.index.rename_album_link("X", "W", hash_of(1));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(sqlite_primary(taken.error()), 19);

  // A stored hash of another length leaves the link out of the list.
  f.exec("UPDATE album_links SET hash = x'01' WHERE rel_path = 'Albums/New/a.jpg'");
  // Eight links exist by now: four from the first list, three in album Z and the one added to W.
  // The damaged one is skipped without failing the read.
  EXPECT_EQ(f.index.album_links().value().size(), 7u);
}

// An index with the catalogue table added, which a plain Fresh does not have. The helpers derive
// everything from n, so a test can name its rows by small numbers.
struct Viewer : Fresh {
  Viewer() { exec(schema::kCreateViewerCatalogue); }

  void photo(std::uint8_t n, std::uint8_t status, std::optional<std::int64_t> capture_ms) {
    PhotoRow row = photo_here(hash_of(n));
    row.status = status;
    row.capture_ms = capture_ms;
    must(index.upsert_photo(row));
  }
  void entry(std::uint8_t n, std::uint64_t previews) {
    // Entry 1, for example, gets the path Anna/1.jpg and the numbers 101 and 201.
    must(index.viewer_upsert(
        {hash_of(n), "Anna/" + std::to_string(n) + ".jpg", 100 + n, previews, 200 + n}));
  }
  // Puts in a preview row of size 320 directly, which marks the small preview as already held by
  // this index.
  void small_preview_here(std::uint8_t n) {
    auto st = index.conn().prepare("INSERT INTO previews VALUES (?1, 320, 1, 1, 1)");
    ASSERT_TRUE(st.has_value());
    must(st->bind_id(1, hash_of(n)));
    must(st->run());
  }
};

TEST(ViewerCatalogue, EntriesAndPhotos) {
  Viewer v;
  v.exec(schema::kCreateViewerCatalogue);  // harmless a second time
  v.photo(1, photo_status::kElsewhere, 5);
  v.entry(1, std::numeric_limits<std::uint64_t>::max());
  v.photo(2, photo_status::kHere, 5);
  v.entry(2, 1);
  v.entry(3, 1);                            // no photo row
  v.photo(4, photo_status::kElsewhere, 5);  // no entry

  // The largest unsigned value given to entry 1 comes back as INT64_MAX, the most an SQLite
  // integer can hold.
  const ViewerEntry want{hash_of(1), "Anna/1.jpg", 101, static_cast<std::uint64_t>(INT64_MAX), 201};
  EXPECT_EQ(v.index.viewer_entry(hash_of(1)).value(), want);
  EXPECT_EQ(v.index.viewer_entry(hash_of(9)).value(), std::nullopt);
  // Needs both a photo row of the asked status and a catalogue entry. Photo 2 has another status,
  // 3 has no photo row and 4 has no entry, which leaves photo 1.
  const auto photos = v.index.viewer_photos(photo_status::kElsewhere).value();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].first, v.index.photo(hash_of(1)).value().value());
  EXPECT_EQ(photos[0].second, want);

  v.exec("UPDATE viewer_catalogue SET previews = -3 WHERE rel_path = 'Anna/1.jpg'");
  // A negative number in the table reads as 0, so it cannot turn into a huge set of flags.
  EXPECT_EQ(v.index.viewer_entry(hash_of(1)).value()->previews, 0u);
}

TEST(ViewerCatalogue, CountsAndSmallPreviewsToFetch) {
  Viewer v;
  v.photo(1, photo_status::kElsewhere, 30);
  // The last argument is a set of bits, and the one with value 1 has to be set for the small
  // preview to be fetched. It is set in 1 | 2 but not in 2 | 4.
  v.entry(1, 1 | 2);
  v.photo(2, photo_status::kElsewhere, 50);
  v.entry(2, 2 | 4);  // the home has only a large preview
  v.photo(3, photo_status::kElsewhere, 40);
  v.entry(3, 1);
  v.small_preview_here(3);  // already here
  v.photo(4, photo_status::kElsewhere, std::nullopt);
  v.entry(4, 1);
  v.photo(5, photo_status::kHere, 60);
  v.entry(5, 1);                             // here, not elsewhere
  v.photo(6, photo_status::kElsewhere, 30);  // no catalogue row
  v.photo(7, photo_status::kElsewhere, 30);
  v.entry(7, 1);

  // Six photos are elsewhere: 1, 2, 3, 4, 6 and 7. Of these only photo 3 has a preview row here,
  // which leaves five. Photo 6 counts although it has no catalogue row.
  EXPECT_EQ(v.index.viewer_counts().value(), (ViewerCounts{6, 5}));
  // Newest first; equal times by hash descending; undated last.
  EXPECT_EQ(v.index.viewer_wants_small_previews(10).value(),
            (std::vector<Hash32>{hash_of(7), hash_of(1), hash_of(4)}));
  // The limit applies after sorting, so the one hash returned is the first of the full list.
  EXPECT_EQ(v.index.viewer_wants_small_previews(1).value(), std::vector<Hash32>{hash_of(7)});
  EXPECT_EQ(
      v.index.viewer_wants_small_previews(std::numeric_limits<std::uint64_t>::max()).value().size(),
      3u);
  // A limit of 0 means no rows, not no limit.
  EXPECT_TRUE(v.index.viewer_wants_small_previews(0).value().empty());
}

// Without the catalogue table the calls that use it must report an error, so that a missing table
// is not mistaken for an empty one.
TEST(ViewerCatalogue, OtherIndexesHaveNoCatalogue) {
  Fresh f;
  const auto missing_table = [](const IndexError& e) {
    // Gives null when the error is of another kind, so such an error fails the check instead of
    // being read as an SQLite one.
    const auto* s = e.get_if<IndexError::Sqlite>();
    return s != nullptr && s->text.find("no such table: viewer_catalogue") != std::string::npos;
  };
  EXPECT_PRED1(missing_table, f.index.viewer_entry(hash_of(1)).error());
  EXPECT_PRED1(missing_table, f.index.viewer_upsert({hash_of(1), "a", 1, 1, 1}).error());
  EXPECT_PRED1(missing_table, f.index.viewer_photos(photo_status::kElsewhere).error());
  EXPECT_PRED1(missing_table, f.index.viewer_wants_small_previews(5).error());
  // The counts read only photos and previews.
  EXPECT_EQ(f.index.viewer_counts().value(), ViewerCounts{});
}

}  // namespace
}  // namespace qor_library::index::small_tables_test
