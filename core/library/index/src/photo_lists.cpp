// The filtered photo lists of the screens: pages, the month calendar, the
// hashes of a selection, the extra copies and the places on the globe.

#include <fmt/format.h>

#include <limits>
#include <string>

#include "qor/library/index/index.hpp"
#include "query_steps.hpp"

namespace qor_library::index {

using qor_record::ids::Hash32;

namespace {

// Adds no parentheses, so a condition that contains OR must bring its own. An empty list gives an
// empty text, which is no valid WHERE condition; the lists passed here hold at least the status
// condition.
std::string joined(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    if (!out.empty()) out += " AND ";
    out += c;
  }
  return out;
}

// SQLite refuses a LIMIT above the largest signed 64-bit number.
std::uint64_t limit_text(std::uint64_t n) {
  // A caller that wants no limit can pass the largest unsigned number, which becomes
  // 9223372036854775807.
  return std::min<std::uint64_t>(
      n, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// `values` must be the list filled while `sql` was built, since the numbers in the text are places
// in it. The statement comes back bound but not yet stepped.
Result<Statement> prepared(Connection& conn, const std::string& sql,
                           const std::vector<SqlValue>& values) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_values(*st, values); !b) return std::unexpected(b.error());
  return std::move(*st);
}

// Expects a query with the two columns of totals_text, the count first and the bytes second.
Result<PhotoTotals> totals_of(Connection& conn, const BoundQuery& q) {
  auto st = prepared(conn, q.sql, q.values);
  if (!st) return std::unexpected(st.error());
  return steps::totals(*st);
}

// qor_sum_sat is not built into SQLite, so this prepares only on a connection that has the
// function registered.
std::string totals_text(const std::string& where) {
  return "SELECT COUNT(*), qor_sum_sat(size) FROM photos WHERE " + where;
}

// The hash settles ties between photos of the same time, which gives each photo one definite
// place. The cursor condition in photo_page_query compares by the same two keys; changing one
// without the other would skip or repeat photos.
constexpr std::string_view kNewestFirst =
    " ORDER BY COALESCE(capture_ms, 0) DESC, hash DESC LIMIT ";

}  // namespace

// A page goes on below the last photo seen, not at a row offset, so photos that arrive ahead of
// the cursor do not shift later pages. After the cursor (5000, H) come the photos of time 5000
// with a hash below H, then those of earlier times.
BoundQuery photo_page_query(const PhotoFilter& filter, const std::optional<PhotoCursor>& after,
                            std::uint64_t page_size, bool include_elsewhere) {
  BoundQuery q;
  auto conditions = filter.where_clauses(include_elsewhere, q.values);
  if (after) {
    // Written as the sort key compares, so that the walk of the newest-first
    // index starts at the cursor rather than at the newest photo.
    q.values.emplace_back(after->capture_ms);
    // The cursor's values go behind the filter's, whose numbers are already written into the
    // conditions. With three filter values n is 4 and m is 5, and ?4 serves both comparisons of
    // the time.
    const std::size_t n = q.values.size();
    q.values.emplace_back(
        std::vector<std::uint8_t>(after->hash.bytes.begin(), after->hash.bytes.end()));
    const std::size_t m = q.values.size();
    conditions.push_back(fmt::format(
        "(COALESCE(capture_ms, 0) < ?{0} OR (COALESCE(capture_ms, 0) = ?{0} AND hash < ?{1}))", n,
        m));
  }
  q.sql = fmt::format("SELECT {} FROM photos WHERE {}{}{}", kPhotoColumns, joined(conditions),
                      kNewestFirst, limit_text(page_size));
  return q;
}

BoundQuery photo_totals_query(const PhotoFilter& filter, bool include_elsewhere) {
  BoundQuery q;
  q.sql = totals_text(joined(filter.where_clauses(include_elsewhere, q.values)));
  return q;
}

// A local time of "2024-05-31T10:00:00" counts under "2024-05". A photo without a local time, or
// whose capture time is missing, zero or negative, belongs to no month.
BoundQuery calendar_query(const PhotoFilter& filter, bool include_elsewhere) {
  // The month is written as the calendar index writes it, which then gives
  // the months in order and their counts without a sort.
  BoundQuery q;
  q.sql = "SELECT substr(capture_local, 1, 7) AS m, COUNT(*) FROM photos WHERE " +
          joined(filter.where_clauses(include_elsewhere, q.values)) +
          " AND capture_local IS NOT NULL AND COALESCE(capture_ms, 0) > 0 GROUP BY m ORDER BY m "
          "DESC";
  return q;
}

// Without `count_totals` the page's totals keep their initial value, which spares a caller that
// pages on from counting all matches again.
Result<PhotoPage> Index::list_photos_filtered(const PhotoFilter& filter,
                                              const std::optional<PhotoCursor>& after,
                                              std::uint64_t page_size, bool include_elsewhere,
                                              bool count_totals) {
  PhotoPage page;
  // The totals are those of the whole filter, not of what follows the
  // cursor.
  if (count_totals) {
    auto totals = totals_of(conn_, photo_totals_query(filter, include_elsewhere));
    if (!totals) return std::unexpected(totals.error());
    page.totals = *totals;
  }
  const BoundQuery q = photo_page_query(filter, after, page_size, include_elsewhere);
  auto st = prepared(conn_, q.sql, q.values);
  if (!st) return std::unexpected(st.error());
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    auto row = photo_row(*st);
    // One row that cannot be decoded fails the whole call; the rows gathered before it are not
    // returned.
    if (!row) return std::unexpected(row.error());
    page.rows.push_back(std::move(*row));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return page;
}

// Runs the same query as the totals in list_photos_filtered, so both count by the same conditions.
Result<PhotoTotals> Index::photo_totals(const PhotoFilter& filter, bool include_elsewhere) {
  return totals_of(conn_, photo_totals_query(filter, include_elsewhere));
}

Result<std::vector<MonthCount>> Index::calendar_filtered(const PhotoFilter& filter,
                                                         bool include_elsewhere) {
  const BoundQuery q = calendar_query(filter, include_elsewhere);
  auto st = prepared(conn_, q.sql, q.values);
  if (!st) return std::unexpected(st.error());
  std::vector<MonthCount> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    out.push_back({st->column_text(0), steps::count_of(st->column_i64(1))});
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The totals cover all matches while the hashes end at `limit`, so a larger count tells the caller
// that the list was cut. The hashes come newest first, so a cut drops the oldest.
Result<MatchingHashes> Index::hashes_matching(const PhotoFilter& filter, std::uint64_t limit,
                                              bool include_elsewhere) {
  std::vector<SqlValue> values;
  const std::string where = joined(filter.where_clauses(include_elsewhere, values));
  MatchingHashes out;
  // `values` is copied here, not moved, because the second statement binds the same list again.
  auto totals = totals_of(conn_, BoundQuery{totals_text(where), values});
  if (!totals) return std::unexpected(totals.error());
  out.totals = *totals;
  auto st = prepared(
      conn_,
      fmt::format("SELECT hash FROM photos WHERE {}{}{}", where, kNewestFirst, limit_text(limit)),
      values);
  if (!st) return std::unexpected(st.error());
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    // A value that does not make a Hash32 is passed over, although the totals have counted its
    // row.
    if (auto h = st->column_id<Hash32>(0)) out.hashes.push_back(*h);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// One present copy in a person folder and two in area 6 give 2 extras; no copy in a person folder
// and three in area 6 give 3 - 1 = 2. A photo without a present copy would give -1, which MAX
// raises to 0. Two extras of a 3000-byte photo add 6000 bytes.
Result<PhotoTotals> Index::extra_totals(const PhotoFilter& filter, bool include_elsewhere) {
  // A photo with a copy in a person folder keeps that one: every copy
  // elsewhere is extra. Without one, all copies but one are extra. Copies
  // under "Albums" never count.
  static constexpr std::string_view kExtra =
      "(CASE WHEN EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND "
      "f.area = 1) "
      "THEN (SELECT COUNT(*) FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND f.area = "
      "6) "
      "ELSE MAX((SELECT COUNT(*) FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND "
      "f.area IN (1, 6)) - 1, "
      "0) END)";
  std::vector<SqlValue> values;
  const std::string where = joined(filter.where_clauses(include_elsewhere, values));
  // The inner query names the extras `e`, so the outer one can use them for both the count and the
  // bytes. The filter's conditions must stay in the inner query, because they refer to `photos` by
  // name. SUM over no rows gives NULL, which COALESCE turns into 0.
  auto st = prepared(
      conn_,
      fmt::format("SELECT COALESCE(SUM(e), 0), qor_sum_sat(e * size) FROM (SELECT size, {} AS e "
                  "FROM photos WHERE {})",
                  kExtra, where),
      values);
  if (!st) return std::unexpected(st.error());
  return steps::totals(*st);
}

// Both coordinates must be present, so a row with only one of them is left out. The query sets no
// order, so callers must not count on one.
Result<std::vector<PhotoSpot>> Index::photo_spots(bool include_elsewhere) {
  auto st =
      conn_.prepare(fmt::format("SELECT hash, lat_e7, lon_e7 FROM photos WHERE lat_e7 IS NOT NULL "
                                "AND lon_e7 IS NOT NULL AND {}",
                                include_elsewhere ? "status IN (1, 2)" : "status = 1"));
  if (!st) return std::unexpected(st.error());
  std::vector<PhotoSpot> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    if (auto h = st->column_id<Hash32>(0))
      out.push_back({*h, st->column_i64(1), st->column_i64(2)});
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace qor_library::index
