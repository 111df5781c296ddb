// The query planner's statistics of the photo table.
//
// Without them SQLite guesses that an equality on `person` narrows a list
// more than a month's range does, and a person + month filter walks every
// photo of the person: half a second at 200,000 photos where the month's
// index takes a few milliseconds. A full ANALYZE of such a library takes
// about a third of a second, so it runs only when the table's size has moved
// well away from what the statistics say.

#include <string_view>

#include "qor/library/index/index.hpp"

namespace qor_library::index {

namespace {

// Below this many photos every plan is quick enough.
constexpr std::int64_t kStatisticsFloor = 1'000;

// The row count ANALYZE last saw for the photo table (the first number of
// any of its statistics rows); none before the first ANALYZE.
Result<std::optional<std::int64_t>> counted_rows(Connection& conn) {
  auto has_table = conn.query_i64(
      "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'sqlite_stat1'");
  if (!has_table) return std::unexpected(has_table.error());
  if (has_table->value_or(0) == 0) return std::optional<std::int64_t>{};
  auto stat = conn.query_text("SELECT stat FROM sqlite_stat1 WHERE tbl = 'photos' LIMIT 1");
  if (!stat) return std::unexpected(stat.error());
  if (!*stat) return std::optional<std::int64_t>{};
  const std::string_view text = **stat;
  return std::optional<std::int64_t>{parse_meta_i64(text.substr(0, text.find(' ')))};
}

// Whether the photo table has an index that its statistics do not measure:
// one an upgrade of the file has just built. Without its row the planner
// guesses its worth and may pass it by for one the statistics praise.
// Partial indexes are not asked after: ANALYZE writes no row for one that
// holds nothing (the videos of a library of photos alone), which would
// make every refresh analyse the whole file again.
Result<bool> unmeasured_index(Connection& conn) {
  auto n = conn.query_i64(
      "SELECT COUNT(*) FROM pragma_index_list('photos') WHERE origin = 'c' AND \"partial\" = 0 "
      "AND name NOT IN (SELECT idx FROM sqlite_stat1 WHERE tbl = 'photos' AND idx IS NOT NULL)");
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

}  // namespace

bool statistics_stale(std::optional<std::int64_t> counted, std::int64_t photos) {
  if (photos < kStatisticsFloor) return false;
  if (!counted || *counted <= 0) return true;
  const std::int64_t apart = photos > *counted ? photos - *counted : *counted - photos;
  return apart * 4 > *counted;
}

Result<bool> refresh_statistics(Connection& conn) {
  auto photos = conn.query_i64("SELECT COUNT(*) FROM photos");
  if (!photos) return std::unexpected(photos.error());
  auto counted = counted_rows(conn);
  if (!counted) return std::unexpected(counted.error());
  bool stale = statistics_stale(*counted, photos->value_or(0));
  if (!stale && *counted && photos->value_or(0) >= kStatisticsFloor) {
    auto unmeasured = unmeasured_index(conn);
    if (!unmeasured) return std::unexpected(unmeasured.error());
    stale = *unmeasured;
  }
  if (!stale) return false;
  // Other connections load statistics only with the schema, and a new
  // ANALYZE alone does not make them read it again: the table made and
  // dropped in the same transaction changes the schema's version, so that
  // every connection, and every statement it has prepared, plans anew.
  if (auto r = conn.exec("BEGIN IMMEDIATE; ANALYZE; CREATE TABLE planner_renewed (x); "
                         "DROP TABLE planner_renewed; COMMIT;");
      !r) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return true;
}

}  // namespace qor_library::index
