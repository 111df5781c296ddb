// Files without a photo: the selection and its three queries.

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "qor/library/index/index.hpp"
#include "row_reads.hpp"

namespace qor_library::index {

// Builds the shared FROM and WHERE text with its values in parameter order: ?1 to ?3 are the state
// and the two areas, then come the extensions. For "jpg" and "png" these are ?4 and ?5, and a
// caller's own parameters begin at ?6. A file counts when no photo has its hash; a NULL hash
// equals none.
UnknownFrom unknown_from(std::span<const std::string_view> extensions) {
  UnknownFrom out;
  out.params = {std::int64_t{file_state::kPresent}, std::int64_t{file_area::kPersonFolder},
                std::int64_t{file_area::kElsewhere}};
  std::string conditions;
  for (const auto ext : extensions) {
    out.params.emplace_back("%." + std::string(ext));
    if (!conditions.empty()) conditions += " OR ";
    // The pattern was added just above, so the size of params is its 1-based number.
    conditions += fmt::format("f.rel_path LIKE ?{}", out.params.size());
  }
  // Without extensions nothing may match, and an empty pair of brackets would be a syntax error.
  if (conditions.empty()) conditions = "0";
  // A path component that begins with "." is hidden (the file or a folder
  // above it); area 2 is "Albums", whose files are links to photos.
  out.clause =
      "FROM files f WHERE f.state = ?1 AND f.area IN (?2, ?3)          AND f.rel_path NOT LIKE "
      "'.%' AND f.rel_path "
      "NOT LIKE '%/.%' AND (" +
      conditions + ")          AND NOT EXISTS (SELECT 1 FROM photos p WHERE p.hash = f.hash)";
  return out;
}

// Reads the columns in the order of kSelectRow; the two must change together.
UnknownFile unknown_row(const Statement& st) {
  return UnknownFile{st.column_i64(0), st.column_text(1), st.column_u64(2)};
}

namespace {

// Prepares `head` + the clause + `tail` with the selection's values bound.
Result<Statement> prepare_unknown(Connection& conn, const UnknownFrom& from, std::string_view head,
                                  std::string_view tail) {
  auto st = conn.prepare(fmt::format("{}{}{}", head, from.clause, tail));
  if (!st) return std::unexpected(st.error());
  if (auto r = bind_values(*st, from.params); !r) return std::unexpected(r.error());
  return st;
}

Result<std::vector<UnknownFile>> unknown_rows(Statement& st) {
  std::vector<UnknownFile> out;
  auto walked = rows::each_row(st, [&]() -> Result<void> {
    out.push_back(unknown_row(st));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

constexpr std::string_view kSelectRow = "SELECT f.id, f.rel_path, f.size ";

}  // namespace

// The id is tested on top of the whole selection, so a file that exists but is hidden or has a
// photo gives an empty optional, just as a missing id does.
Result<std::optional<UnknownFile>> Index::unknown_file(
    std::int64_t id, std::span<const std::string_view> extensions) {
  const auto from = unknown_from(extensions);
  const int n = static_cast<int>(from.params.size());
  auto st = prepare_unknown(conn_, from, kSelectRow, fmt::format(" AND f.id = ?{}", n + 1));
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(n + 1, id); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<UnknownFile>();
  return std::optional<UnknownFile>(unknown_row(*st));
}

Result<UnknownPage> Index::unknown_files(std::uint64_t offset, std::uint64_t limit,
                                         std::span<const std::string_view> extensions) {
  const auto from = unknown_from(extensions);
  const int n = static_cast<int>(from.params.size());
  // Counts the whole selection, so the total is still given for a page beyond the end.
  auto count = prepare_unknown(conn_, from, "SELECT COUNT(*) ", "");
  if (!count) return std::unexpected(count.error());
  auto counted = count->step();
  if (!counted) return std::unexpected(counted.error());
  UnknownPage page;
  page.total = *counted ? count->column_u64(0) : 0;

  auto st = prepare_unknown(conn_, from, kSelectRow,
                            fmt::format(" ORDER BY f.rel_path LIMIT ?{} OFFSET ?{}", n + 1, n + 2));
  if (!st) return std::unexpected(st.error());
  // bind_u64 holds a huge limit at INT64_MAX; as a negative number SQLite would take it for no
  // limit.
  if (auto r = st->bind_u64(n + 1, limit); !r) return std::unexpected(r.error());
  if (auto r = st->bind_u64(n + 2, offset); !r) return std::unexpected(r.error());
  auto files = unknown_rows(*st);
  if (!files) return std::unexpected(files.error());
  page.files = std::move(*files);
  return page;
}

// Reads the whole selection once and works out the total, the folder counts and the page from that
// one list, so the three agree. Memory grows with the selection, not with the limit.
Result<UnknownOverview> Index::unknown_files_overview(
    std::uint64_t offset, std::uint64_t limit, std::span<const std::string_view> extensions) {
  auto st = prepare_unknown(conn_, unknown_from(extensions), kSelectRow, "");
  if (!st) return std::unexpected(st.error());
  auto files = unknown_rows(*st);
  if (!files) return std::unexpected(files.error());

  UnknownOverview out;
  out.total = files->size();
  // std::string orders by unsigned bytes, as SQLite's text order does.
  std::map<std::string, std::uint64_t> folders;
  for (const auto& f : *files) {
    // Only the top folder counts: "a/b/c.jpg" adds to "a". A file without a slash is in the total
    // but in no folder.
    if (const auto slash = f.rel_path.find('/'); slash != std::string::npos)
      ++folders[f.rel_path.substr(0, slash)];
  }
  for (auto& [folder, count] : folders) out.folders.push_back(UnknownFolderCount{folder, count});

  std::stable_sort(files->begin(), files->end(), [](const UnknownFile& a, const UnknownFile& b) {
    return a.rel_path < b.rel_path;
  });
  const std::size_t skip =
      offset >= files->size() ? files->size() : static_cast<std::size_t>(offset);
  // With 10 files, offset 8 and limit 5 give skip 8 and take 2; offset 12 gives skip 10 and take
  // 0. Offset and limit are not added together, as that sum could overflow.
  const std::size_t take = std::min<std::uint64_t>(limit, files->size() - skip);
  // This moves the paths out of the list, so the folder counts must be taken before it.
  out.files.assign(
      std::make_move_iterator(files->begin() + static_cast<std::ptrdiff_t>(skip)),
      std::make_move_iterator(files->begin() + static_cast<std::ptrdiff_t>(skip + take)));
  return out;
}

}  // namespace qor_library::index
