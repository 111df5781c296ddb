/*
 * Checks how single file rows are written, read back and selected by folder, time and hash. Rows
 * go in through add, or through raw SQL where a FileRow could not hold the value, and come back
 * through the index; cli reads the same table to confirm what is stored. Folder selection rests on
 * under_bounds, which turns a folder into a half-open range of paths, and this is tested both
 * directly and through files_under.
 */
#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "rows_support.hpp"

namespace qor_library::index {
namespace {

using test::file_at;
using test::hash_of;
using test::hex_upper;
using test::lines;
using test::RowsTest;

using FileRows = RowsTest;

// Sorting keeps the folder tests free of the order in which files_under returns its rows.
std::vector<std::string> sorted_paths(const std::vector<FileRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.rel_path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileRows, AWholeRowGoesInAndComesBackAndAnUpdateKeepsFirstSeen) {
  FileRow row =
      file_at("Anna/2024/IMG_1.JPG", file_state::kGone, file_area::kPersonFolder, hash_of(7));
  // The bytes 0xff and 0 show that the name is kept as raw bytes: it is not valid UTF-8, and a
  // zero must not end it.
  row.disk_name = std::vector<std::uint8_t>{'A', 0xff, 0};
  row.file_id = std::vector<std::uint8_t>{1, 2, 3, 4};
  row.gone_since_ms = -5;
  row.id = 999;  // ignored
  const auto id = add(row);
  // The id comes from the insert, not from the 999 in the row, so the row needs it before the
  // comparisons.
  row.id = id;
  EXPECT_EQ(index().file_by_id(id).value(), row);
  EXPECT_EQ(index().file_by_path("Anna/2024/IMG_1.JPG").value(), row);

  // This row has no disk name and no hash, so the update has to clear both columns, not leave the
  // old values in place.
  FileRow changed = file_at("Anna/2024/IMG_2.JPG", file_state::kPresent, file_area::kElsewhere);
  changed.id = id;
  changed.first_seen_ms = 1;
  ASSERT_TRUE(index().update_file(changed));
  // The update was given 1, but the stored time must still be that of the first insert.
  changed.first_seen_ms = row.first_seen_ms;
  EXPECT_EQ(index().file_by_id(id).value(), changed);
  EXPECT_EQ(cli("SELECT rel_path, disk_name IS NULL, area, state, hash IS NULL, first_seen_ms FROM "
                "files"),
            "Anna/2024/IMG_2.JPG|1|6|1|1|1700000000500");

  // Missing rows: none, and writes to them succeed without effect.
  EXPECT_EQ(index().file_by_id(id + 1).value(), std::nullopt);
  EXPECT_EQ(index().file_by_path("nothing").value(), std::nullopt);
  changed.id = id + 1;
  EXPECT_TRUE(index().update_file(changed));
  EXPECT_TRUE(index().delete_file(id + 1));
  ASSERT_TRUE(index().delete_file(id));
  EXPECT_EQ(cli("SELECT COUNT(*) FROM files"), "0");
}

TEST_F(FileRows, StoredValuesOutOfRangeReadAsTheRulesSay) {
  FileRow big = file_at("big.mov");
  // SQLite integers are signed with 64 bits, so 2^64 - 1 is stored as the largest of them, 2^63 -
  // 1.
  big.size = std::numeric_limits<std::uint64_t>::max();
  const auto id = add(big);
  EXPECT_EQ(index().file_by_id(id).value()->size, 9223372036854775807ull);
  EXPECT_EQ(cli("SELECT size FROM files"), "9223372036854775807");

  exec(
      "INSERT INTO files (rel_path, area, size, mtime_ms, hash, state, scan_gen, first_seen_ms) "
      "VALUES ('neg.jpg', 1, -4, 0, X'0102', 1, 0, 0)");
  auto neg = index().file_by_path("neg.jpg").value();
  ASSERT_TRUE(neg);
  // The stored -4 reads as 0; cast to unsigned it would be a size near 2^64.
  EXPECT_EQ(neg->size, 0u);
  EXPECT_EQ(neg->hash, std::nullopt);  // 2 bytes are no hash

  exec(
      "INSERT INTO files (rel_path, area, size, mtime_ms, state, scan_gen, first_seen_ms) "
      "VALUES ('bad.jpg', 1, 1, 0, 300, 0, 0)");
  // State 300 does not fit in 8 bits. Cut down it would be 44, so the read fails with a mismatch
  // instead of inventing a state.
  auto bad = index().file_by_path("bad.jpg");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().get_if<IndexError::Sqlite>(), nullptr);
  EXPECT_EQ(sqlite_primary(bad.error()), sqlite_code::kMismatch);
  // One unreadable row fails the whole listing, so the caller never takes a partial list for a
  // full one.
  EXPECT_FALSE(index().files_under(std::nullopt));
}

TEST_F(FileRows, ASecondRowWithTheSamePathFailsAsNotUnique) {
  add(file_at("a.jpg"));
  auto again = index().insert_file(file_at("a.jpg"));
  ASSERT_FALSE(again);
  // The value is 2067, the extended code: the low byte, 19, says constraint and the rest says
  // which kind.
  EXPECT_EQ(again.error().get_if<IndexError::Sqlite>()->code,
            19 | (8 << 8));  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_EQ(cli("SELECT COUNT(*) FROM files"), "1");
}

TEST_F(FileRows, FolderRanges) {
  // The paths sit close to the edges of the range for A, which runs from "A/" up to but not
  // including "A0". '.' comes just before '/' and '0' just after it, so A.jpg and A0/x.jpg fall
  // outside on either side. The row "A" is matched by equality, not by the range.
  for (const char* p :
       {"A", "A/x.jpg", "A/B/y.jpg", "A.jpg", "AB/x.jpg", "A0/x.jpg", "a/x.jpg", "B/A/x.jpg"}) {
    add(file_at(p));
  }
  struct Case {
    std::string_view folder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"A", {"A", "A/B/y.jpg", "A/x.jpg"}},
      {"A/B", {"A/B/y.jpg"}},
      {"AB", {"AB/x.jpg"}},
      {"B", {"B/A/x.jpg"}},
      {"a", {"a/x.jpg"}},
      {"C", {}},
      {"A'; DELETE FROM files; --", {}},
  };
  for (const auto& c : cases) {
    const auto rows = index().files_under(c.folder).value();
    EXPECT_EQ(sorted_paths(rows), c.want) << c.folder;
    // The same range, read by the sqlite3 tool.
    const auto b = under_bounds(c.folder, false);
    EXPECT_EQ(
        cli(fmt::format(
            "SELECT rel_path FROM files WHERE rel_path = '{}' OR (rel_path >= '{}' AND rel_path < "
            "'{}') ORDER BY rel_path",
            test::sql_quote_body(c.folder), test::sql_quote_body(b.lower),
            test::sql_quote_body(b.upper))),
        lines(c.want))
        << c.folder;
  }
  // The folder name with a quote and SQL in it was taken as plain text: it matched nothing and all
  // eight rows are still there.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM files"), "8");
}

TEST_F(FileRows, NoFolderGivesEveryRowInEveryState) {
  add(file_at("p.jpg", file_state::kPresent));
  add(file_at("g.jpg", file_state::kGone));
  add(file_at("m.jpg", file_state::kMissing));
  add(file_at("c.jpg", file_state::kChanged, file_area::kAlbums));
  EXPECT_EQ(sorted_paths(index().files_under(std::nullopt).value()),
            (std::vector<std::string>{"c.jpg", "g.jpg", "m.jpg", "p.jpg"}));
}

// The upper bound is the lower one with its last '/' turned into '0', the next character. When
// folding, the column is wrapped in lower() too, as both sides of the comparison have to be folded
// alike.
TEST(UnderBounds, ExactAndFolded) {
  const auto exact = under_bounds("DCIM/Card É", false);
  EXPECT_EQ(exact.column, "f.rel_path");
  EXPECT_EQ(exact.lower, "DCIM/Card É/");
  EXPECT_EQ(exact.upper, "DCIM/Card É0");
  const auto folded = under_bounds("DCIM/Card É", true);
  EXPECT_EQ(folded.column, "lower(f.rel_path)");
  // Only ASCII letters fold, as in SQLite's lower().
  EXPECT_EQ(folded.lower, "dcim/card É/");
  EXPECT_EQ(folded.upper, "dcim/card É0");
}

TEST_F(FileRows, GoneFilesByTime) {
  auto gone_at = [&](std::string path, std::uint8_t state, std::optional<std::int64_t> ms) {
    FileRow r = file_at(std::move(path), state);
    r.gone_since_ms = ms;
    return add(r);
  };
  const auto a = gone_at("a", file_state::kGone, 100);
  const auto b = gone_at("b", file_state::kGone, 200);
  gone_at("c", file_state::kMissing, 150);
  gone_at("d", file_state::kGone, std::nullopt);
  const auto e = gone_at("e", file_state::kGone, 300);
  auto ids = [](const std::vector<FileRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  // Both limits are inclusive, so b at 200 is in both lists. The missing file at 150 and the gone
  // file without a time are in neither.
  EXPECT_EQ(ids(index().files_gone_since(200).value()), (std::vector<std::int64_t>{b, e}));
  EXPECT_EQ(ids(index().files_gone_before(200).value()), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(ids(index().files_gone_since(301).value()), (std::vector<std::int64_t>{}));
  EXPECT_EQ(cli("SELECT group_concat(id) FROM (SELECT id FROM files WHERE state = 2 AND "
                "gone_since_ms >= 200 ORDER BY id)"),
            fmt::format("{},{}", b, e));
}

TEST_F(FileRows, FilesByHashInIdOrder) {
  const auto h = hash_of(3);
  const auto first = add(file_at("x/1.jpg", file_state::kGone, file_area::kPersonFolder, h));
  add(file_at("x/2.jpg", file_state::kPresent, file_area::kPersonFolder, hash_of(4)));
  const auto third = add(file_at("a/3.jpg", file_state::kPresent, file_area::kAlbums, h));
  // The order by id differs from the order by path here, as x/1.jpg was added before a/3.jpg.
  // State and area do not matter: a gone file and an album file are both returned.
  const auto rows = index().files_by_hash(h).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, first);
  EXPECT_EQ(rows[1].id, third);
  EXPECT_EQ(cli(fmt::format("SELECT group_concat(rel_path) FROM files WHERE hex(hash) = '{}'",
                            hex_upper(h))),
            "x/1.jpg,a/3.jpg");
}

}  // namespace
}  // namespace qor_library::index
