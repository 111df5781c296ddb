// Preview rows: single and batched writes, look-ups, and the photos and
// videos whose previews this computer still has to make.

#include <algorithm>
#include <limits>
#include <string>

#include "qor/library/index/index.hpp"
#include "row_reads.hpp"

namespace qor_library::index {

using qor_record::ids::Hash32;

namespace {

// Returns the statement with all five values bound but not yet run; the caller runs it. `verb` is
// spliced into the SQL text, since a conflict clause cannot be a parameter, so it must stay a
// fixed literal such as the two used below, while the row's values go in through placeholders.
Result<Statement> prepare_write(Connection& conn, std::string_view verb, const PreviewRow& row) {
  auto st = conn.prepare(
      std::string(verb) +
      " INTO previews (hash, px, bytes, made_by, made_ms) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_id(1, row.hash); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(2, row.px); !r) return std::unexpected(r.error());
  if (auto r = st->bind_u64(3, row.bytes); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(4, row.made_by); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(5, row.made_ms); !r) return std::unexpected(r.error());
  return st;
}

}  // namespace

// The key of `previews` is (hash, px), so REPLACE drops a stored row of the same photo and size
// and writes this one whole: the old `bytes`, `made_by` and `made_ms` are not kept.
Result<void> Index::upsert_preview(const PreviewRow& row) {
  auto st = prepare_write(conn_, "INSERT OR REPLACE", row);
  if (!st) return std::unexpected(st.error());
  return st->run();
}

// True means the row was added, false that this hash and size already had one, which stays
// untouched whoever made it.
Result<bool> Index::insert_preview_if_absent(const PreviewRow& row) {
  auto st = prepare_write(conn_, "INSERT OR IGNORE", row);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // An ignored insert changes 0 rows and is no error, so only this count tells the two outcomes
  // apart. It must be read before the connection runs another write.
  return conn_.changes() > 0;
}

// Rows are written in order, so when a batch names the same hash and px twice, the later row
// stands.
Result<void> Index::upsert_previews(std::span<const PreviewRow> rows) {
  // An empty batch returns before a transaction is opened.
  if (rows.empty()) return {};
  // One transaction: readers see the whole batch or none of it, and the
  // batch commits once.
  return with_tx([&](Index& index) -> Result<void> {
    for (const auto& row : rows) {
      if (auto r = index.upsert_preview(row); !r) return r;
    }
    return {};
  });
}

// Returns how many rows were really added. A hash and px given twice in one batch counts once,
// because the second insert finds the first one's row.
Result<std::uint64_t> Index::insert_previews_if_absent(std::span<const PreviewRow> rows) {
  return with_tx([&](Index& index) -> Result<std::uint64_t> {
    std::uint64_t added = 0;
    for (const auto& row : rows) {
      auto r = index.insert_preview_if_absent(row);
      if (!r) return std::unexpected(r.error());
      if (*r) ++added;
    }
    return added;
  });
}

// Removes one size of one photo and leaves its other sizes. Success does not mean that a row
// existed: a delete that matches nothing also succeeds.
Result<void> Index::delete_preview(const Hash32& hash, std::uint32_t px) {
  auto st = conn_.prepare("DELETE FROM previews WHERE hash = ?1 AND px = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_id(1, hash); !r) return r;
  if (auto r = st->bind_i64(2, px); !r) return r;
  return st->run();
}

// `take` is called while the SELECT is still being stepped, in no promised order. After an error
// it may already have received some rows, so a caller that collects them must drop them, as
// `all_previews` does.
Result<void> Index::each_preview(const std::function<void(const PreviewKind&)>& take) {
  auto st = conn_.prepare("SELECT hash, px, made_by FROM previews");
  if (!st) return std::unexpected(st.error());
  return rows::each_row(*st, [&]() -> Result<void> {
    auto hash = st->column_id<Hash32>(0);
    // A row whose hash cannot be read is skipped, while an unreadable `px` or `made_by` ends the
    // whole walk with an error.
    if (!hash) return {};
    auto px = st->column_u32(1);
    if (!px) return std::unexpected(px.error());
    auto made_by = st->column_u8(2);
    if (!made_by) return std::unexpected(made_by.error());
    take(PreviewKind{*hash, *px, *made_by});
    return {};
  });
}

Result<std::vector<PreviewKind>> Index::all_previews() {
  std::vector<PreviewKind> out;
  auto walked = each_preview([&](const PreviewKind& p) { out.push_back(p); });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Sizes come smallest first; a hash without previews gives an empty list, not an error.
Result<std::vector<std::uint32_t>> Index::preview_sizes(const Hash32& hash) {
  auto st = conn_.prepare("SELECT px FROM previews WHERE hash = ?1 ORDER BY px");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_id(1, hash); !r) return std::unexpected(r.error());
  std::vector<std::uint32_t> out;
  auto walked = rows::each_row(*st, [&]() -> Result<void> {
    auto px = st->column_u32(0);
    if (!px) return std::unexpected(px.error());
    out.push_back(*px);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// The result runs parallel to `hashes`: entry k holds the sizes of `hashes[k]` in ascending order,
// is empty when there are none, and is repeated for a repeated hash.
Result<std::vector<std::vector<std::uint32_t>>> Index::preview_sizes_of(
    std::span<const Hash32> hashes) {
  // A few statement widths only, so that the connection's statement cache
  // keeps a handful of texts; the places a short chunk leaves over are NULL,
  // which no hash equals.
  constexpr std::size_t kWidths[] = {1, 8, 64};
  std::vector<std::pair<Hash32, std::uint32_t>> found;
  for (std::size_t start = 0; start < hashes.size();) {
    const std::size_t left = hashes.size() - start;
    std::size_t width = kWidths[std::size(kWidths) - 1];
    // Takes the narrowest width that holds all that is left, or 64 when none does. With 70 hashes
    // the first statement takes 64; the 6 left over then use width 8, with places 7 and 8 unbound.
    for (std::size_t w : kWidths) {
      if (w >= left) {
        width = w;
        break;
      }
    }
    const std::size_t count = std::min(left, width);
    std::string sql = "SELECT hash, px FROM previews WHERE hash IN (";
    for (std::size_t k = 1; k <= width; ++k) {
      if (k > 1) sql += ',';
      sql += '?';
      sql += std::to_string(k);
    }
    sql += ")";
    auto st = conn_.prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (std::size_t k = 0; k < count; ++k) {
      if (auto r = st->bind_id(static_cast<int>(k + 1), hashes[start + k]); !r)
        return std::unexpected(r.error());
    }
    auto walked = rows::each_row(*st, [&]() -> Result<void> {
      auto hash = st->column_id<Hash32>(0);
      auto px = st->column_u32(1);
      if (!px) return std::unexpected(px.error());
      if (hash) found.emplace_back(*hash, *px);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    // Advances by the hashes bound, not by the width, so the last short chunk ends exactly at
    // `hashes.size()`.
    start += count;
  }
  // A hash asked twice may be found by two statements.
  std::sort(found.begin(), found.end());
  // Without this, a hash asked for in two chunks would list each of its sizes twice.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<std::vector<std::uint32_t>> out(hashes.size());
  for (std::size_t k = 0; k < hashes.size(); ++k) {
    // Pairs sort by hash, then px, and 0 is the lowest px, so the search lands on the hash's first
    // entry. For A with 256 and 1024 it stops at (A, 256), and the loop runs until the hash
    // changes.
    auto it = std::lower_bound(found.begin(), found.end(), std::pair(hashes[k], std::uint32_t{0}));
    for (; it != found.end() && it->first == hashes[k]; ++it) out[k].push_back(it->second);
  }
  return out;
}

Result<std::vector<PreviewOfMaker>> Index::previews_of_maker(std::uint8_t made_by,
                                                             std::uint32_t px) {
  auto st =
      conn_.prepare("SELECT hash, bytes, made_ms FROM previews WHERE made_by = ?1 AND px = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, made_by); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(2, px); !r) return std::unexpected(r.error());
  std::vector<PreviewOfMaker> out;
  auto walked = rows::each_row(*st, [&]() -> Result<void> {
    if (auto hash = st->column_id<Hash32>(0))
      out.push_back(PreviewOfMaker{*hash, st->column_u64(1), st->column_i64(2)});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Grouping by hash gives one entry for a photo with several present files, carrying the path that
// sorts first. Undated photos take a time near the largest integer, so they lead the descending
// order, and callers receive that same number as the capture time.
Result<std::vector<JpegWithoutPreviews>> Index::jpegs_without_previews() {
  // A photo here with a present file and fewer than two preview rows,
  // whoever made the one it has.
  auto st = conn_.prepare(
      "SELECT p.hash, COALESCE(p.capture_ms, 9223372036854775806), MIN(f.rel_path) FROM photos p   "
      "           "
      "JOIN files f ON f.hash = p.hash AND f.state = ?1              "
      "WHERE p.status = ?2 AND p.mime = 'image/jpeg'                "
      "AND (SELECT COUNT(*) FROM previews pr WHERE pr.hash = p.hash) < 2              "
      "GROUP BY p.hash              "
      "ORDER BY COALESCE(p.capture_ms, 9223372036854775806) DESC, p.hash DESC");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(1, file_state::kPresent); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(2, 1); !r) return std::unexpected(r.error());  // the photo is here
  std::vector<JpegWithoutPreviews> out;
  auto walked = rows::each_row(*st, [&]() -> Result<void> {
    if (auto hash = st->column_id<Hash32>(0)) {
      out.push_back(JpegWithoutPreviews{*hash, st->column_i64(1), st->column_text(2)});
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Unlike the JPEG query, a single preview row of any size is enough to leave a video out. The
// ORDER BY repeats the expressions of the `photos_videos` index, so change both together. Undated
// videos sort as time 0, and a limit of 0 gives an empty list.
Result<std::vector<Hash32>> Index::videos_without_previews(std::uint64_t limit,
                                                           std::optional<std::int64_t> cutoff_ms) {
  // Camera imports; found files not from another computer; phone videos
  // old enough that the phone's own preview is not coming.
  auto st = conn_.prepare(
      "SELECT p.hash FROM photos p WHERE p.media = 2 AND p.status = ?2 AND (p.source = ?3 OR "
      "(p.source_device IS "
      "NULL AND p.source <> ?4) OR (p.source = ?6 AND p.received_ms < ?7)) AND NOT EXISTS (SELECT "
      "1 FROM previews pr "
      "WHERE pr.hash = p.hash) ORDER BY COALESCE(p.capture_ms, 0) DESC, p.hash DESC LIMIT ?5");
  if (!st) return std::unexpected(st.error());
  // The kind of a video (2) stands in the text, so that the planner takes the
  // index of videos, which holds only rows of that kind.
  const std::int64_t values[] = {1, 4, 2};  // here, camera or card, another computer
  // The text has no ?1, so binding starts at 2: ?2 = 1, ?3 = 4, ?4 = 2.
  for (int k = 0; k < 3; ++k) {
    if (auto r = st->bind_i64(k + 2, values[k]); !r) return std::unexpected(r.error());
  }
  if (auto r = st->bind_u64(5, limit); !r) return std::unexpected(r.error());
  if (auto r = st->bind_i64(6, 1); !r) return std::unexpected(r.error());  // a phone
  // With no cutoff, a value no time is below.
  const std::int64_t cutoff = cutoff_ms.value_or(std::numeric_limits<std::int64_t>::min());
  // The comparison is strict, so a video received exactly at the cutoff is not listed yet. The
  // cutoff governs only its own arm of the OR: a phone video with no `source_device` passes
  // through the second arm whatever the cutoff.
  if (auto r = st->bind_i64(7, cutoff); !r) return std::unexpected(r.error());
  std::vector<Hash32> out;
  auto walked = rows::each_row(*st, [&]() -> Result<void> {
    if (auto hash = st->column_id<Hash32>(0)) out.push_back(*hash);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

}  // namespace qor_library::index
