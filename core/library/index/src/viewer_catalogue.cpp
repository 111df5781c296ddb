/*
 * Serves the viewer_catalogue table, which shares the photo's hash as its key with photos and
 * previews. The queries run on conn_ in the same steps: prepare, bind, read rows, and the first
 * failure goes back as the error, so a caller gets a whole result or none of it. The counts and
 * the search for wanted previews both look at photos with status kElsewhere and use the same test
 * for a small preview, a previews row with px = 320.
 */
#include "qor/library/index/viewer_catalogue.hpp"

#include <limits>

#include "qor/library/index/index.hpp"
#include "query_steps.hpp"

namespace qor_library::index {

using qor_record::ids::Hash32;

Result<std::optional<ViewerEntry>> Index::viewer_entry(const Hash32& hash) {
  auto st = conn_.prepare(
      "SELECT hash, rel_path, modified, previews, seen_ms FROM viewer_catalogue WHERE hash = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_id(1, hash); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // No row is a success with an empty optional, so a caller can tell an unknown hash from a failed
  // read.
  if (!*row) return std::optional<ViewerEntry>();
  return std::optional<ViewerEntry>(ViewerEntry{st->column_id<Hash32>(0).value_or(Hash32{}),
                                                st->column_text(1), st->column_i64(2),
                                                st->column_u64(3), st->column_i64(4)});
}

// REPLACE deletes a conflicting row before it inserts, so nothing of the older row survives: the
// entry has to carry all five values, not just the changed ones.
Result<void> Index::viewer_upsert(const ViewerEntry& entry) {
  auto st = conn_.prepare(
      "INSERT OR REPLACE INTO viewer_catalogue (hash, rel_path, modified, previews, seen_ms) "
      "VALUES (?1, ?2, ?3, ?4, "
      "?5)");
  if (!st) return std::unexpected(st.error());
  auto b = steps::all_of({st->bind_id(1, entry.hash), st->bind_text(2, entry.rel_path),
                          st->bind_i64(3, entry.modified), st->bind_u64(4, entry.previews),
                          st->bind_i64(5, entry.seen_ms)});
  if (!b) return b;
  return st->run();
}

Result<std::vector<std::pair<PhotoRow, ViewerEntry>>> Index::viewer_photos(std::uint8_t status) {
  auto st = conn_.prepare(
      "SELECT p.hash, p.size, p.person, p.source_device, p.source, p.media, p.mime, "
      "p.original_name, p.capture_ms, "
      "p.capture_local, p.capture_offset_min, p.capture_source, p.lat_e7, p.lon_e7, p.width, "
      "p.height, "
      "p.duration_ms, p.received_ms, p.status, p.gps_corrected, v.rel_path, v.modified, "
      "v.previews, v.seen_ms "
      "FROM photos p JOIN viewer_catalogue v ON v.hash = p.hash WHERE p.status = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_i64(1, status); !b) return std::unexpected(b.error());
  std::vector<std::pair<PhotoRow, ViewerEntry>> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    auto photo = photo_row(*st);
    if (!photo) return std::unexpected(photo.error());
    // The SELECT gives the photo columns first, in the order photo_row reads them, then the four
    // of the viewer. With 20 photo columns these are 20 to 23, so the query, photo_row and the
    // constant have to change together.
    constexpr int c = kPhotoColumnCount;
    ViewerEntry entry{photo->hash, st->column_text(c), st->column_i64(c + 1), st->column_u64(c + 2),
                      st->column_i64(c + 3)};
    // The entry took its copy of the hash above, before the photo is moved from here.
    out.emplace_back(std::move(*photo), std::move(entry));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<ViewerCounts> Index::viewer_counts() {
  static constexpr std::string_view kCounts[] = {
      "SELECT COUNT(*) FROM photos WHERE status = ?1",
      "SELECT COUNT(*) FROM photos p WHERE p.status = ?1 AND NOT EXISTS (SELECT 1 FROM previews pr "
      "WHERE pr.hash = "
      "p.hash AND pr.px = 320)",
  };
  std::uint64_t n[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    auto st = conn_.prepare(kCounts[k]);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_i64(1, photo_status::kElsewhere); !b) return std::unexpected(b.error());
    auto r = steps::one_row(*st, [&] { n[k] = steps::count_of(st->column_i64(0)); });
    if (!r) return std::unexpected(r.error());
  }
  return ViewerCounts{n[0], n[1]};
}

// Bit 0 of previews has to be set: 3 passes, 2 does not. Photos without a capture time sort as
// time 0, and the hash breaks ties, so the limit cuts at the same place on every run over the same
// rows.
Result<std::vector<Hash32>> Index::viewer_wants_small_previews(std::uint64_t limit) {
  auto st = conn_.prepare(
      "SELECT v.hash FROM viewer_catalogue v JOIN photos p ON p.hash = v.hash WHERE p.status = ?1 "
      "AND "
      "(v.previews & 1) = 1 AND NOT EXISTS (SELECT 1 FROM previews pr WHERE pr.hash = v.hash AND "
      "pr.px = 320) "
      "ORDER BY COALESCE(p.capture_ms, 0) DESC, v.hash DESC LIMIT ?2");
  if (!st) return std::unexpected(st.error());
  auto b = steps::all_of({st->bind_i64(1, photo_status::kElsewhere), st->bind_u64(2, limit)});
  if (!b) return std::unexpected(b.error());
  std::vector<Hash32> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    if (auto h = st->column_id<Hash32>(0)) out.push_back(*h);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace qor_library::index
