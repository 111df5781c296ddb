/*
 * Checks the queries that count and list file rows by hash, state, area and folder. Each test
 * fills the tables through the fixture, asks the index, and holds at least one answer against a
 * plain SQL statement run through cli, so the expected values do not rest on the index code alone.
 * The numbers in that SQL are the stored forms of the constants: states 1 to 4 are present, gone,
 * missing and changed, areas 1 and 6 are person folder and elsewhere.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "rows_support.hpp"

namespace qor_library::index {
namespace {

using qor_record::ids::Hash32;
using test::file_at;
using test::hash_of;
using test::hex_upper;
using test::lines;
using test::RowsTest;

using FileQueries = RowsTest;

// A third of the 1200 hashes get no file, a third get one counted file, and a third get two
// counted files plus a gone one and an album one that must not count.
TEST_F(FileQueries, CountsPresentFilesPerHashInBatchesOf500) {
  std::vector<Hash32> hashes;
  // One transaction around the 2000 inserts spares a commit for each row.
  exec("BEGIN");
  for (int k = 0; k < 1200; ++k) {
    // Two bytes keep all 1200 hashes distinct: k = 255 gives (1, 255), k = 256 gives (2, 0).
    const auto h =
        hash_of(static_cast<std::uint8_t>(k / 256 + 1), static_cast<std::uint8_t>(k % 256));
    hashes.push_back(h);
    const auto name = fmt::format("f/{}", k);
    if (k % 3 == 0) continue;  // no file at all
    add(file_at(name + ".jpg", file_state::kPresent, file_area::kPersonFolder, h));
    if (k % 3 == 1) {
      add(file_at(name + "-copy.jpg", file_state::kPresent, file_area::kElsewhere, h));
      add(file_at(name + "-gone.jpg", file_state::kGone, file_area::kPersonFolder, h));
      add(file_at("Albums/" + name + ".jpg", file_state::kPresent, file_area::kAlbums, h));
    }
  }
  exec("COMMIT");
  // Only in "Albums": not counted.
  add(file_at("Albums/only.jpg", file_state::kPresent, file_area::kAlbums, hashes[0]));

  // The trace has to be in place before the call whose statements it records. State and area are
  // literals in the SQL, so the parameters are the hashes alone, and 1200 of them split into 500,
  // 500 and 200.
  test::StatementTrace trace("SELECT hash, COUNT(*) FROM files");
  const auto counts = index().file_counts(hashes).value();
  std::vector<int> params;
  for (const auto& s : trace.statements()) params.push_back(s.parameters);
  EXPECT_EQ(params, (std::vector<int>{500, 500, 200}));
  ASSERT_FALSE(trace.statements().empty());
  EXPECT_EQ(trace.statements()[0].sql.substr(0, 95),
            "SELECT hash, COUNT(*) FROM files WHERE state = 1 AND area IN (1, 6) AND hash IN (?1, "
            "?2, ?3, ?4");

  std::vector<std::string> got;
  for (const auto& c : counts) got.push_back(fmt::format("{}|{}", hex_upper(c.hash), c.count));
  // The batches promise no common order, while the SQL below sorts by hash.
  std::sort(got.begin(), got.end());
  // 1200 less the 400 without files. The album file of hashes[0] gives that hash no entry at all,
  // not an entry with count 0.
  EXPECT_EQ(got.size(), 800u);
  EXPECT_EQ(lines(got), cli("SELECT hex(hash), COUNT(*) FROM files WHERE state = 1 AND area IN (1, "
                            "6) AND hash IS NOT "
                            "NULL GROUP BY hash ORDER BY hex(hash)"));
  EXPECT_TRUE(index().file_counts({}).value().empty());
}

// Present files count one by one, absent files once per hash, and only if no present file has that
// hash. Here p gives 2 and its gone row nothing, and q gives 1 for its two absent rows.
TEST_F(FileQueries, TrackedFiles) {
  const auto p = hash_of(1), q = hash_of(2);
  add(file_at("a/1.jpg", file_state::kPresent, file_area::kPersonFolder, p));
  add(file_at("b/1.jpg", file_state::kPresent, file_area::kElsewhere, p));
  add(file_at("c/1.jpg", file_state::kGone, file_area::kPersonFolder, p));
  add(file_at("a/2.jpg", file_state::kGone, file_area::kPersonFolder, q));
  add(file_at("b/2.jpg", file_state::kMissing, file_area::kPersonFolder, q));
  EXPECT_EQ(index().count_tracked_files().value(), 3u);

  // A changed file counts as present; an absent file without a hash counts
  // by itself.
  add(file_at("d/1.jpg", file_state::kChanged, file_area::kPersonFolder, hash_of(3)));
  add(file_at("d/2.jpg", file_state::kGone));
  add(file_at("d/3.jpg", file_state::kMissing));
  EXPECT_EQ(index().count_tracked_files().value(), 6u);
  // The three parts are 3 files present or changed, 2 absent ones without a hash, and 1 absent
  // hash, q. The inner IS NOT NULL matters: NOT IN over a list that holds a NULL is never true,
  // and the last part would fall to 0.
  EXPECT_EQ(
      cli("SELECT (SELECT COUNT(*) FROM files WHERE state IN (1, 4)) + (SELECT COUNT(*) FROM files "
          "WHERE state "
          "NOT IN (1, 4) AND hash IS NULL) + (SELECT COUNT(DISTINCT hash) FROM files f WHERE state "
          "NOT IN (1, 4) "
          "AND hash NOT IN (SELECT hash FROM files WHERE state IN (1, 4) AND hash IS NOT NULL))"),
      "6");
}

TEST_F(FileQueries, PersonFolderLists) {
  const auto h = hash_of(9), k = hash_of(8);
  // Raw SQL, because a FileRow cannot hold a hash of one byte.
  exec(
      "INSERT INTO files (rel_path, area, size, mtime_ms, hash, state, scan_gen, first_seen_ms) "
      "VALUES ('short-hash.jpg', 1, 5, 0, X'09', 1, 0, 0)");
  FileRow first = file_at("p/z.jpg", file_state::kPresent, file_area::kPersonFolder, h);
  first.mtime_ms = 11;
  add(first);
  add(file_at("p/a.jpg", file_state::kPresent, file_area::kPersonFolder, h));
  add(file_at("p/b.jpg", file_state::kPresent, file_area::kPersonFolder, h));
  add(file_at("p/gone.jpg", file_state::kGone, file_area::kPersonFolder, k));
  add(file_at("p/missing.jpg", file_state::kMissing, file_area::kPersonFolder, k));
  add(file_at("p/changed.jpg", file_state::kChanged, file_area::kPersonFolder, k));
  add(file_at("p/nohash.jpg"));
  add(file_at("o/other.jpg", file_state::kPresent, file_area::kElsewhere, k));
  const auto last = add(file_at("p/k.jpg", file_state::kPresent, file_area::kPersonFolder, k));

  // One file per hash, the one added first: p/z.jpg wins over p/a.jpg, so the choice is not by
  // name. For k, the gone, missing and changed rows and the one outside the person folders are
  // passed over.
  EXPECT_EQ(index().present_person_files().value(),
            (std::vector<PersonFile>{{h, "p/z.jpg", 11}, {k, "p/k.jpg", 1'700'000'000'000}}));

  // Present files in person folders, hashed or not, short hash included.
  EXPECT_EQ(index().person_files_signature().value(), (PersonFilesSignature{6, last}));
  EXPECT_EQ(cli("SELECT COUNT(*), MAX(id) FROM files WHERE area = 1 AND state = 1"),
            fmt::format("6|{}", last));

  auto with_hash = index().person_files_with_hash().value();
  std::vector<std::string> got;
  for (const auto& f : with_hash)
    got.push_back(fmt::format("{}|{}|{}", f.rel_path, hex_upper(f.hash), f.size));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(
      lines(got),
      cli("SELECT rel_path, hex(hash), size FROM files WHERE area = 1 AND state IN (1, 2, 3) AND "
          "length(hash) = 32 ORDER BY rel_path"));
  // Gone and missing files are listed too: z, a, b, gone, missing and k. The changed file, the one
  // without a hash and the short hash are left out.
  EXPECT_EQ(got.size(), 6u);

  exec("DELETE FROM files");
  // Without rows MAX(id) is NULL, which has to read as 0.
  EXPECT_EQ(index().person_files_signature().value(), (PersonFilesSignature{0, 0}));
}

// Two files of photo a count once, so a and b make 2. Photos c and d have later times, 2000 and
// 3000, so either one slipping in would show in the maximum as well as in the count.
TEST_F(FileQueries, CameraFolderTotalsIgnoreAsciiCase) {
  const auto a = hash_of(1), b = hash_of(2), c = hash_of(3), d = hash_of(4);
  add_photo(test::PhotoSpec(a).received(500));
  add_photo(test::PhotoSpec(b).received(900));
  add_photo(test::PhotoSpec(c).received(2000).with_status(2));
  add_photo(test::PhotoSpec(d).received(3000));
  add(file_at("dcim/card/100/a.jpg", file_state::kPresent, file_area::kElsewhere, a));
  add(file_at("DCIM/CARD/101/a-copy.jpg", file_state::kPresent, file_area::kElsewhere, a));
  add(file_at("DCIM/Card/b.jpg", file_state::kPresent, file_area::kElsewhere, b));
  add(file_at("DCIM/Card/c.jpg", file_state::kPresent, file_area::kElsewhere, c));  // not here
  add(file_at("DCIM/Card/d.jpg", file_state::kGone, file_area::kElsewhere, d));     // not present
  add(file_at("DCIM/Card", file_state::kPresent, file_area::kElsewhere,
              d));  // the folder's own name
  add(file_at("DCIM/Cards/d.jpg", file_state::kPresent, file_area::kElsewhere, d));

  EXPECT_EQ(index().camera_folder_totals("DCIM/Card").value(), (CameraFolderTotals{2, 900}));
  // '0' is the character right after '/', so the range holds just the paths inside the folder:
  // 'dcim/card' sorts before it and 'dcim/cards/d.jpg' after it.
  EXPECT_EQ(cli("SELECT COUNT(DISTINCT f.hash), MAX(p.received_ms) FROM files f JOIN photos p ON "
                "p.hash = f.hash "
                "WHERE f.state = 1 AND p.status = 1 AND lower(f.rel_path) >= 'dcim/card/' AND "
                "lower(f.rel_path) < "
                "'dcim/card0'"),
            "2|900");
  // With no photo the time is absent, not 0.
  EXPECT_EQ(index().camera_folder_totals("DCIM/Empty").value(),
            (CameraFolderTotals{0, std::nullopt}));
}

}  // namespace
}  // namespace qor_library::index
