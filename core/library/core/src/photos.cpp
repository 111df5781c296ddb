// The photo list of the screens and the phones' timeline: one page of a
// query with its totals, and the list facts of chosen photos.

#include <system_error>

#include "inner.hpp"
#include "qor/library/core/pages.hpp"
#include "whole_previews.hpp"

namespace qor_library::core {

using qor_record::ids::Hash32;

qor_library::index::PhotoFilter PhotoQuery::filter() const {
  qor_library::index::PhotoFilter f;
  f.capture_from_ms = from_ms;
  f.capture_to_ms = to_ms;
  f.persons = persons;
  f.source_devices = devices;
  f.folders = folders;
  f.local_from = from_date;
  f.local_to = to_date;
  f.only = only;
  f.without_present_file = missing;
  f.outside_person_folders = outside;
  f.two_or_more_copies = duplicates;
  return f;
}

Result<std::vector<std::uint32_t>> Library::previews_of(qor_library::index::Index& ix,
                                                        const Hash32& hash) const {
  auto sizes = ix.preview_sizes(hash);
  if (!sizes) return std::unexpected(sizes.error());
  // A file cut short by a crash or a full disk is not shown.
  WholePreviews(inner_->paths.previews, inner_->whole_previews).keep_whole(hash, *sizes);
  return sizes;
}

Result<bool> Library::original_here(qor_library::index::Index& ix,
                                    const qor_library::index::PhotoRow& row) const {
  switch (row.status) {
    case qor_library::index::photo_status::kHere: return true;
    case qor_library::index::photo_status::kElsewhere: {
      auto files = ix.files_by_hash(row.hash);
      if (!files) return std::unexpected(files.error());
      for (const auto& f : *files) {
        if (f.state == qor_library::index::file_state::kPresent) return true;
      }
      std::error_code ec;
      return std::filesystem::is_regular_file(cache_path(row.hash, row.original_name), ec);
    }
    default: return false;
  }
}

namespace {

// The items of `rows` in their order: the recorded preview sizes of the
// whole page in one look-up, each kept when its file is whole.
Result<std::vector<PhotoItem>> items_of(const Library& library, qor_library::index::Index& ix,
                                        const std::filesystem::path& previews_folder,
                                        WholeFileMemory& memory,
                                        std::vector<qor_library::index::PhotoRow> rows) {
  std::vector<Hash32> hashes;
  hashes.reserve(rows.size());
  for (const auto& row : rows) hashes.push_back(row.hash);
  auto sizes = ix.preview_sizes_of(hashes);
  if (!sizes) return std::unexpected(sizes.error());
  WholePreviews files(previews_folder, memory);
  std::vector<PhotoItem> out;
  out.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    files.keep_whole(rows[k].hash, (*sizes)[k]);
    auto here = library.original_here(ix, rows[k]);
    if (!here) return std::unexpected(here.error());
    out.push_back(PhotoItem{std::move(rows[k]), std::move((*sizes)[k]), *here});
  }
  return out;
}

}  // namespace

Result<qor_library::index::PhotoTotals> Library::photo_totals(
    qor_library::index::Index& ix, const qor_library::index::PhotoFilter& filter, bool elsewhere,
    std::uint64_t turns) const {
  // Counting a filter over every row costs far more than a page; a count
  // is kept until the writer is next taken. While it is held, a write may
  // be under way and nothing is kept.
  Inner::PhotoTotalsMemo& memo = inner_->photo_totals;
  const bool settled = turns % 2 == 0;
  const std::string key = settled ? filter.key(elsewhere) : std::string();
  if (settled) {
    std::lock_guard lock(memo.mu);
    if (memo.turns == turns) {
      if (auto it = memo.by_filter.find(key); it != memo.by_filter.end()) return it->second;
    }
  }
  auto counted = ix.photo_totals(filter, elsewhere);
  if (!counted || !settled) return counted;
  // A write may have begun since this read's transaction did.
  if (inner_->writer->turns.load(std::memory_order_acquire) != turns) return counted;
  constexpr std::size_t kMostKept = 64;
  std::lock_guard lock(memo.mu);
  if (memo.turns != turns || memo.by_filter.size() >= kMostKept) {
    memo.by_filter.clear();
    memo.turns = turns;
  }
  memo.by_filter.emplace(key, *counted);
  return counted;
}

Result<PhotoPage> Library::photos(const PhotoQuery& query) const {
  std::optional<qor_library::index::PhotoCursor> after;
  if (query.cursor) {
    auto cursor = parse_cursor(*query.cursor);
    if (!cursor) return std::unexpected(cursor.error());
    after = *cursor;
  }
  const std::uint64_t size = page_size(query.limit);
  const qor_library::index::PhotoFilter filter = query.filter();
  const bool elsewhere = viewer();
  // Read before the read transaction begins: totals counted in it are then
  // at least as new as these turns say.
  const std::uint64_t turns = inner_->writer->turns.load(std::memory_order_acquire);
  auto page = with_reader([&](qor_library::index::Index& ix) -> Result<PhotoPage> {
    auto rows = ix.list_photos_filtered(filter, after, size, elsewhere, false);
    if (!rows) return std::unexpected(rows.error());
    auto totals = photo_totals(ix, filter, elsewhere, turns);
    if (!totals) return std::unexpected(totals.error());
    PhotoPage out;
    out.total = totals->count;
    out.total_bytes = totals->bytes;
    // A full page may be the last one: the next request then answers an
    // empty page without a cursor.
    if (rows->rows.size() == size)
      out.next_cursor = cursor_text(qor_library::index::PhotoCursor::after(rows->rows.back()));
    auto items =
        items_of(*this, ix, inner_->paths.previews, inner_->whole_previews, std::move(rows->rows));
    if (!items) return std::unexpected(items.error());
    out.items = std::move(*items);
    return out;
  });
  if (page) inner_->gate->open();
  return page;
}

Result<std::vector<PhotoItem>> Library::photo_items(std::span<const Hash32> hashes) const {
  return with_reader([&](qor_library::index::Index& ix) -> Result<std::vector<PhotoItem>> {
    std::vector<qor_library::index::PhotoRow> rows;
    for (const auto& hash : hashes) {
      auto row = ix.photo(hash);
      if (!row) return std::unexpected(row.error());
      if (*row) rows.push_back(std::move(**row));
    }
    return items_of(*this, ix, inner_->paths.previews, inner_->whole_previews, std::move(rows));
  });
}

}  // namespace qor_library::core
