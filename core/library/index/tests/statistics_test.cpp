#include <string>

#include <gtest/gtest.h>

#include "qor/library/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace qor_library::index {
namespace {

namespace fs = std::filesystem;
using test::open_ok;

TEST(IndexStatistics, StaleWhenALargeTableMovedAQuarterAwayFromItsCount) {
  struct Case {
    std::optional<std::int64_t> counted;
    std::int64_t photos;
    bool stale;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 999, false},  // small libraries plan well enough
           {std::nullopt, 1'000, true},
           {0, 200'000, true},  // made on the empty table of a first start
           {10'000, 12'500, false},
           {10'000, 12'501, true},
           {10'000, 7'500, false},
           {10'000, 7'499, true},
           {200'000, 500, false},
       }) {
    EXPECT_EQ(statistics_stale(c.counted, c.photos), c.stale)
        << c.counted.value_or(-1) << " " << c.photos;
  }
}

// Photos one every six hours from September 2020 (about 16 months for
// 2,000), of the person `person` (SQL of the row number i) says.
void fill(Connection& conn, int photos, std::string_view person) {
  ASSERT_TRUE(conn.exec(fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO photos (hash, size, person, source_device, source, media, mime, original_name, capture_ms,
  capture_local, capture_offset_min, capture_source, width, height, received_ms, status)
SELECT randomblob(32), 1000 + i, {1}, zeroblob(32), 1, 1, 'image/jpeg',
  'IMG_' || i || '.JPG', (1600000000 + i * 21600) * 1000,
  strftime('%Y-%m-%dT%H:%M:%S.000', 1600000000 + i * 21600, 'unixepoch'), 0, 1, 4032, 3024,
  1700000000000 + i, 1 FROM n;
COMMIT;)sql",
                                    photos, person))
                  .has_value());
}

// True or false when it ran, else the error's message.
std::string renewed(Connection& conn) {
  auto r = refresh_statistics(conn);
  return r ? (*r ? "true" : "false") : r.error().message();
}

std::string plan(Connection& conn) {
  const std::string q =
      "SELECT COUNT(*) FROM photos WHERE status = 1 AND person IN (zeroblob(16), x'01') AND "
      "capture_local >= '2021-06' AND capture_local < '2021-06U'";
  // A statement that runs first: a connection reads a changed schema, and
  // with it the statistics, when a statement starts, not when one is planned.
  EXPECT_TRUE(conn.query_i64(q).has_value());
  auto st = conn.prepare("EXPLAIN QUERY PLAN " + q);
  EXPECT_TRUE(st.has_value());
  std::string out;
  while (st && st->step().value_or(false)) out += st->column_text(3) + "\n";
  return out;
}

TEST(IndexStatistics, MadeWhenStaleAndSeenByAReaderOpenedBefore) {
  qor_testkit::TempDir dir("qor-index");
  const fs::path path = dir.path() / "index.sqlite";
  auto [index, _] = open_ok(path);
  auto reader = Index::open_reader_timed(path);
  ASSERT_TRUE(reader.has_value());
  Connection& seen = reader->first.conn();

  // A thousand photos of one person: the month narrows the list, the
  // person does not.
  fill(index.conn(), 1'000, "zeroblob(16)");
  EXPECT_EQ(renewed(index.conn()), "true");
  EXPECT_NE(plan(seen).find("photos_calendar_size"), std::string::npos) << plan(seen);
  EXPECT_EQ(renewed(index.conn()), "false");

  // Two thousand more, each of a person of its own: now a person narrows it
  // most, and the reader that planned with the first statistics plans with
  // the new ones.
  fill(index.conn(), 2'000, "randomblob(16)");
  EXPECT_EQ(renewed(index.conn()), "true");
  EXPECT_NE(plan(seen).find("photos_person"), std::string::npos) << plan(seen);
}

}  // namespace
}  // namespace qor_library::index
