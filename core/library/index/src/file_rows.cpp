// Single-row writes and look-ups of table `files`, and the folder ranges.

#include <algorithm>
#include <string>
#include <utility>

#include "qor/library/index/index.hpp"
#include "row_reads.hpp"

namespace qor_library::index {

namespace {

// `where` is appended as it stands, so it must begin with a space, or be empty for the whole
// table. The columns come from kFileColumns, whose order file_row relies on.
std::string select_files(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kFileColumns;
  sql += " FROM files";
  sql += where;
  return sql;
}

// One row that cannot be read fails the whole list; no partial result is returned.
Result<std::vector<FileRow>> all_rows(Statement& st) {
  std::vector<FileRow> out;
  auto walked = rows::each_row(st, [&]() -> Result<void> {
    auto row = file_row(st);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Looks at one row at most. The optional is empty when nothing matched, which is no error.
Result<std::optional<FileRow>> first_row(Statement& st) {
  auto found = st.step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<FileRow>();
  auto row = file_row(st);
  if (!row) return std::unexpected(row.error());
  return std::optional<FileRow>(std::move(*row));
}

// Binds ?first to ?first+9 with the row's fields from rel_path to scan_gen.
Result<void> bind_fields(Statement& st, int first, const FileRow& row) {
  // The order here must match the column order in both insert_file (?1 to ?10) and update_file (?2
  // to ?11). A field added or moved in one place only would put values into the wrong columns.
  int i = first;
  if (auto r = st.bind_text(i++, row.rel_path); !r) return r;
  if (auto r = rows::bind_opt_bytes(st, i++, row.disk_name); !r) return r;
  if (auto r = st.bind_i64(i++, row.area); !r) return r;
  if (auto r = st.bind_u64(i++, row.size); !r) return r;
  if (auto r = st.bind_i64(i++, row.mtime_ms); !r) return r;
  if (auto r = rows::bind_opt_bytes(st, i++, row.file_id); !r) return r;
  if (auto r = st.bind_id(i++, row.hash); !r) return r;
  if (auto r = st.bind_i64(i++, row.state); !r) return r;
  if (auto r = row.gone_since_ms ? st.bind_i64(i, *row.gone_since_ms) : st.bind_null(i); !r)
    return r;
  ++i;
  return st.bind_i64(i, row.scan_gen);
}

}  // namespace

// Reads by position, 0 to 11, so it fits only a SELECT of kFileColumns. The reads of area and
// state can fail, and then the whole row is an error.
Result<FileRow> file_row(const Statement& st) {
  FileRow row;
  row.id = st.column_i64(0);
  row.rel_path = st.column_text(1);
  row.disk_name = rows::opt_bytes(st, 2);
  auto area = st.column_u8(3);
  if (!area) return std::unexpected(area.error());
  row.area = *area;
  row.size = st.column_u64(4);
  row.mtime_ms = st.column_i64(5);
  row.file_id = rows::opt_bytes(st, 6);
  row.hash = st.column_id<qor_record::ids::Hash32>(7);
  auto state = st.column_u8(8);
  if (!state) return std::unexpected(state.error());
  row.state = *state;
  row.gone_since_ms = st.column_opt_i64(9);
  row.scan_gen = st.column_i64(10);
  row.first_seen_ms = st.column_i64(11);
  return row;
}

// Gives the half-open range of all paths strictly inside a folder. "DCIM/Camera" with `fold`
// becomes "dcim/camera/" up to "dcim/camera0"; the column is lowered as well, because both sides
// must be folded alike to match. `folder` must come without a trailing slash, since "a/" would
// look for "a//". Being a plain comparison, it needs no escaping for % or _ in a name, as LIKE
// would.
FolderBounds under_bounds(std::string_view folder, bool fold) {
  std::string base(folder);
  if (fold) {
    // Exactly what SQLite's built-in lower() does: ASCII letters only.
    for (char& c : base) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return FolderBounds{fold ? "lower(f.rel_path)" : "f.rel_path", base + "/", base + "0"};
}

// `row.id` is ignored: SQLite assigns the id, and that is what is returned.
Result<std::int64_t> Index::insert_file(const FileRow& row) {
  auto st = conn_.prepare(
      "INSERT INTO files (rel_path, disk_name, area, size, mtime_ms, file_id, hash, state, "
      "gone_since_ms, scan_gen, "
      "first_seen_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_fields(*st, 1, row); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(11, row.first_seen_ms); !r) return std::unexpected(r.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return conn_.last_insert_rowid();
}

// Leaves first_seen_ms as stored, whatever `row` holds. An id that does not exist changes nothing
// and still succeeds.
Result<void> Index::update_file(const FileRow& row) {
  auto st = conn_.prepare(
      "UPDATE files SET rel_path = ?2, disk_name = ?3, area = ?4, size = ?5, mtime_ms = ?6, "
      "file_id = ?7, hash = ?8, "
      "state = ?9, gone_since_ms = ?10, scan_gen = ?11 WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, row.id); !r) return r;
  if (auto r = bind_fields(*st, 2, row); !r) return r;
  return st->run();
}

Result<void> Index::delete_file(std::int64_t id) {
  auto st = conn_.prepare("DELETE FROM files WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, id); !r) return r;
  return st->run();
}

Result<std::optional<FileRow>> Index::file_by_id(std::int64_t id) {
  auto st = conn_.prepare(select_files(" WHERE id = ?1"));
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, id); !r) return std::unexpected(r.error());
  return first_row(*st);
}

Result<std::optional<FileRow>> Index::file_by_path(std::string_view rel_path) {
  auto st = conn_.prepare(select_files(" WHERE rel_path = ?1"));
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, rel_path); !r) return std::unexpected(r.error());
  return first_row(*st);
}

// In id order, so the first row is the one with the lowest id.
Result<std::vector<FileRow>> Index::files_by_hash(const qor_record::ids::Hash32& hash) {
  auto st = conn_.prepare(select_files(" WHERE hash = ?1 ORDER BY id"));
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_id(1, hash); !r) return std::unexpected(r.error());
  return all_rows(*st);
}

// Returns the row at `folder` itself as well as those below it, so a single file's path works too.
// The comparison is case-sensitive and the order is unspecified. Without a folder the whole table
// is read, and the statement has no parameters to bind.
Result<std::vector<FileRow>> Index::files_under(std::optional<std::string_view> folder) {
  auto st = conn_.prepare(
      select_files(folder ? " WHERE rel_path = ?1 OR (rel_path >= ?2 AND rel_path < ?3)" : ""));
  if (!st) return std::unexpected(st.error());
  if (folder) {
    const auto bounds = under_bounds(*folder, false);
    if (auto r = st->bind_text(1, *folder); !r) return std::unexpected(r.error());
    if (auto r = st->bind_text(2, bounds.lower); !r) return std::unexpected(r.error());
    if (auto r = st->bind_text(3, bounds.upper); !r) return std::unexpected(r.error());
  }
  return all_rows(*st);
}

namespace {

// Gone files whose time compares with `ms` as `comparison` says, by id.
// The state stands in the text and the rows are put in order here, so that
// the planner takes the index of gone files rather than walk the whole
// table in the order of its ids.
Result<std::vector<FileRow>> gone_files(Connection& conn, std::string_view comparison,
                                        std::int64_t ms) {
  // The query below spells the state as a literal 2, so a changed constant must stop the build
  // here.
  static_assert(file_state::kGone == 2, "the index files_gone holds the rows of state 2");
  // `comparison` becomes part of the SQL, so it must be a fixed operator, as in the two callers
  // below. A row whose gone_since_ms is NULL matches neither operator and appears in neither list.
  auto st = conn.prepare(
      select_files(" WHERE state = 2 AND gone_since_ms " + std::string(comparison) + " ?2"));
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(2, ms); !r) return std::unexpected(r.error());
  auto rows = all_rows(*st);
  if (rows) std::ranges::sort(*rows, {}, &FileRow::id);
  return rows;
}

}  // namespace

// Both this and files_gone_before include the given moment: a file gone at exactly 1000 is
// returned by either when asked with 1000.
Result<std::vector<FileRow>> Index::files_gone_since(std::int64_t since_ms) {
  return gone_files(conn_, ">=", since_ms);
}

Result<std::vector<FileRow>> Index::files_gone_before(std::int64_t before_ms) {
  return gone_files(conn_, "<=", before_ms);
}

}  // namespace qor_library::index
