/*
 * Keeps reports in a table where a row is open as long as `answered_ms` is NULL. Adding first
 * looks for an open row with the same kind, hash and path, and inserts only when there is none.
 * Closing stamps a time and an answer on the row instead of deleting it, so the same report can be
 * filed anew afterwards.
 */
#include "qor/library/index/reports.hpp"

#include "qor/library/index/index.hpp"
#include "query_steps.hpp"

namespace qor_library::index {

using qor_record::ids::Hash32;

Result<std::int64_t> Index::add_report(std::uint8_t kind, const std::optional<Hash32>& hash,
                                       std::optional<std::string_view> rel_path,
                                       std::int64_t created_ms) {
  // Serves both statements below, so ?1 to ?3 must mean kind, hash and path in each.
  const auto bind_key = [&](Statement& st) {
    return steps::all_of({st.bind_i64(1, kind), st.bind_id(2, hash),
                          rel_path ? st.bind_text(3, *rel_path) : st.bind_null(3)});
  };
  // IS matches NULL with NULL, so a report without photo or path is found
  // again by another without them.
  auto find = conn_.prepare(
      "SELECT id FROM reports WHERE kind = ?1 AND hash IS ?2 AND rel_path IS ?3 AND answered_ms IS "
      "NULL");
  if (!find) return std::unexpected(find.error());
  if (auto b = bind_key(*find); !b) return std::unexpected(b.error());
  auto found = find->step();
  if (!found) return std::unexpected(found.error());
  // The open report keeps its own `created_ms`; the one passed in is dropped.
  if (*found) return find->column_i64(0);

  auto insert = conn_.prepare(
      "INSERT INTO reports (kind, hash, rel_path, created_ms) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(insert.error());
  if (auto b = steps::all_of({bind_key(*insert), insert->bind_i64(4, created_ms)}); !b) {
    return std::unexpected(b.error());
  }
  if (auto r = insert->run(); !r) return std::unexpected(r.error());
  // `id` is the table's INTEGER PRIMARY KEY, so the last rowid is the new report's id.
  return conn_.last_insert_rowid();
}

Result<std::vector<ReportRow>> Index::open_reports(std::uint8_t kind) {
  auto st = conn_.prepare(
      "SELECT id, kind, hash, rel_path, created_ms FROM reports WHERE kind = ?1 AND answered_ms IS "
      "NULL ORDER BY id");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_i64(1, kind); !b) return std::unexpected(b.error());
  std::vector<ReportRow> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    auto k = st->column_u8(1);
    if (!k) return std::unexpected(k.error());
    out.push_back({st->column_i64(0), *k, st->column_id<Hash32>(2), st->column_opt_text(3),
                   st->column_i64(4)});
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Matches by kind and hash whatever the path, so one call can close several reports; the count is
// returned. Rows already answered keep their first answer, and a second call returns 0. A report
// without a hash is never matched, since `=` is not true for NULL.
Result<std::uint64_t> Index::close_reports(std::uint8_t kind, const Hash32& hash,
                                           std::int64_t answered_ms, std::int64_t answer) {
  auto st = conn_.prepare(
      "UPDATE reports SET answered_ms = ?3, answer = ?4 WHERE kind = ?1 AND hash = ?2 AND "
      "answered_ms IS NULL");
  if (!st) return std::unexpected(st.error());
  auto b = steps::all_of({st->bind_i64(1, kind), st->bind_id(2, hash), st->bind_i64(3, answered_ms),
                          st->bind_i64(4, answer)});
  if (!b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return steps::count_of(conn_.changes());
}

}  // namespace qor_library::index
