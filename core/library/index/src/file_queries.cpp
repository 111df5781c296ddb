// The counting and listing queries over table `files`: files per photo,
// the tracked total, person-folder lists and camera folder totals.

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "qor/library/index/index.hpp"
#include "row_reads.hpp"

namespace qor_library::index {

using qor_record::ids::Hash32;

namespace {

// "SELECT hash, COUNT(*) ... hash IN (?1, ..., ?n) GROUP BY hash".
std::string file_counts_sql(std::size_t n) {
  // The state and area numbers go into the text, which leaves ?1 to ?n to the hashes alone: hash k
  // of a batch is parameter k. For n = 3 the list reads "?1, ?2, ?3".
  std::string sql = fmt::format(
      "SELECT hash, COUNT(*) FROM files WHERE state = {} AND area IN ({}, {}) AND hash IN (",
      file_state::kPresent, file_area::kPersonFolder, file_area::kElsewhere);
  for (std::size_t k = 1; k <= n; ++k) {
    if (k > 1) sql += ", ";
    sql += fmt::format("?{}", k);
  }
  sql += ") GROUP BY hash";
  return sql;
}

}  // namespace

// A hash without a matching file gets no entry, so the caller must read a missing one as zero. The
// order of the answer is not that of `hashes`. A hash given twice is counted once within a batch,
// but appears twice in the answer if its copies fall into different batches.
Result<std::vector<FileCount>> Index::file_counts(std::span<const Hash32> hashes) {
  std::vector<FileCount> out;
  for (std::size_t start = 0; start < hashes.size(); start += kFileCountBatch) {
    // Batches bound the number of parameters in one statement. The last may be shorter: with a
    // batch size of 2, five hashes go as 2, 2 and 1.
    const auto batch = hashes.subspan(start, std::min(kFileCountBatch, hashes.size() - start));
    auto st = conn_.prepare(file_counts_sql(batch.size()));
    if (!st) return std::unexpected(st.error());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (auto r = st->bind_id(static_cast<int>(k + 1), batch[k]); !r)
        return std::unexpected(r.error());
    }
    auto walked = rows::each_row(*st, [&]() -> Result<void> {
      if (auto hash = st->column_id<Hash32>(0)) {
        // A count beyond 32 bits is held at the maximum, since a plain cast would wrap it to a
        // small number.
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
        out.push_back(
            FileCount{*hash, static_cast<std::uint32_t>(std::min(st->column_u64(1), kMax))});
      }
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  return out;
}

// An example: one present file with content A, an absent file also with content A, two absent
// files with content B and one absent file without a hash. The three parts give 1 + 1 + 1 = 3,
// because A is already counted by its present file and B counts once. Here a file in state
// kChanged counts as present.
Result<std::uint64_t> Index::count_tracked_files() {
  // Present files, absent files without a hash, and each absent content
  // that no present file still carries, once.
  auto st = conn_.prepare(
      "SELECT (SELECT COUNT(*) FROM files WHERE state IN (?1, ?2)) + (SELECT COUNT(*) FROM files "
      "WHERE state NOT IN "
      "(?1, ?2) AND hash IS NULL) + (SELECT COUNT(DISTINCT f.hash) FROM files f WHERE f.state NOT "
      "IN (?1, ?2) AND "
      "f.hash IS NOT NULL AND NOT EXISTS (SELECT 1 FROM files g WHERE g.hash = f.hash AND g.state "
      "IN (?1, ?2)))");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, file_state::kPresent); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(2, file_state::kChanged); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->column_u64(0) : 0;
}

// Streams the rows, so a long list need not be held in memory. `take` runs while the SELECT is
// still open: if it changes table `files` on this connection, later rows may or may not show the
// change. It returns nothing and so has no way to end the walk early.
Result<void> Index::each_present_person_file(const std::function<void(PersonFile&&)>& take) {
  auto st = conn_.prepare(
      "SELECT hash, rel_path, mtime_ms FROM files WHERE state = ?1 AND area = ?2 AND hash IS NOT "
      "NULL ORDER BY id");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, file_state::kPresent); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(2, file_area::kPersonFolder); !r) return std::unexpected(r.error());
  return rows::each_row(*st, [&]() -> Result<void> {
    if (auto hash = st->column_id<Hash32>(0))
      take(PersonFile{*hash, st->column_text(1), st->column_i64(2)});
    return {};
  });
}

Result<std::vector<PersonFile>> Index::present_person_files() {
  std::vector<PersonFile> out;
  std::unordered_set<Hash32> seen;
  // Rows come in id order: the first of a hash is its oldest file.
  auto walked = each_present_person_file([&](PersonFile&& f) {
    // `insert` copies the hash into the set before the file is moved out, so the order is sound.
    // If ids 3 and 8 share a hash, only the file with id 3 is returned.
    if (seen.insert(f.hash).second) out.push_back(std::move(f));
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// A cheap value to compare for telling whether person files came or went. With ids 1, 2 and 3 it
// is (3, 3); if 2 goes and 4 arrives it is (3, 4), where the count alone would look unchanged.
// Edits to other columns of a row, such as its time, do not show in it. COALESCE turns the NULL
// that MAX gives for no rows into 0.
Result<PersonFilesSignature> Index::person_files_signature() {
  auto st = conn_.prepare(
      "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM files WHERE area = ?1 AND state = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, file_area::kPersonFolder); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(2, file_state::kPresent); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return PersonFilesSignature{};
  return PersonFilesSignature{st->column_u64(0), st->column_i64(1)};
}

// Unlike each_present_person_file, this also returns rows in states kGone and kMissing, so a
// listed path need not have a file on disk. Rows in state kChanged are left out. Nothing sorts the
// rows, so callers must not rely on their order.
Result<std::vector<PersonFileHash>> Index::person_files_with_hash() {
  auto st = conn_.prepare(
      "SELECT rel_path, hash, size FROM files WHERE area = ?1 AND state IN (?2, ?3, ?4) AND hash "
      "IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, file_area::kPersonFolder); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(2, file_state::kPresent); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(3, file_state::kGone); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(4, file_state::kMissing); !r) return std::unexpected(r.error());
  std::vector<PersonFileHash> out;
  auto walked = rows::each_row(*st, [&]() -> Result<void> {
    if (auto hash = st->column_id<Hash32>(1))
      out.push_back(PersonFileHash{st->column_text(0), *hash, st->column_u64(2)});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<CameraFolderTotals> Index::camera_folder_totals(std::string_view folder) {
  // Card folders are compared without regard to ASCII case.
  const auto bounds = under_bounds(folder, true);
  // `bounds.column` is an expression on alias f, so the table must keep that alias here. Only this
  // fixed expression enters the text; the folder itself is bound. DISTINCT counts a photo with two
  // files in the folder once.
  auto st =
      conn_.prepare(fmt::format("SELECT COUNT(DISTINCT f.hash), MAX(p.received_ms) FROM files f "
                                "JOIN photos p ON p.hash = f.hash WHERE f.state = "
                                "?1 AND p.status = ?2 AND {0} >= ?3 AND {0} < ?4",
                                bounds.column));
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, file_state::kPresent); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(2, 1); !r) return std::unexpected(r.error());  // the photo is here
  if (auto r = st->bind_text(3, bounds.lower); !r) return std::unexpected(r.error());
  if (auto r = st->bind_text(4, bounds.upper); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return CameraFolderTotals{};
  // With no matching file the aggregates still give one row: the count is 0 and MAX is NULL, which
  // reads as an empty optional.
  return CameraFolderTotals{st->column_u64(0), st->column_opt_i64(1)};
}

}  // namespace qor_library::index
