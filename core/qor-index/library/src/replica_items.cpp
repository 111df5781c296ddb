// The replica list: the photos held here with their file in a person
// folder, as other computers compare and copy them. Built in one pass over
// the photo rows with hash-map look-ups, under the writer so that no write
// comes between its three reads.

#include <unordered_map>

#include "inner.hpp"
#include "store_parts.hpp"

namespace qor_index::library {

using qor_log::ids::Hash32;
using replica::ReplicaItem;

namespace {

struct FileEntry {
  std::string rel_path;
  std::int64_t mtime_ms = 0;
};

std::uint64_t preview_bits(const index::PreviewKind& p) {
  namespace bits = replica::preview_bits;
  if (p.px == 1600) return p.made_by == 2 ? bits::kLarge | bits::kLargeFromPhone : bits::kLarge;
  if (p.px == 320) return bits::kSmall;
  return 0;
}

}  // namespace

ReplicaItem store_parts::replica_item(index::PhotoRow&& row, std::string rel_path,
                                      std::int64_t mtime_ms, std::uint64_t previews) {
  ReplicaItem item;
  item.hash = row.hash;
  item.size = row.size;
  item.rel_path = std::move(rel_path);
  item.person = row.person;
  item.capture_ms = row.capture_ms.value_or(0);
  item.capture_offset_min = row.capture_offset_min;
  item.media = row.media;
  item.source_device = row.source_device;
  if (row.lat_e7 && row.lon_e7) item.coords.emplace(*row.lat_e7, *row.lon_e7);
  item.previews = previews;
  item.width = row.width;
  item.height = row.height;
  // Stored saturated at INT64_MAX, so the value fits.
  if (row.duration_ms) item.duration_ms = static_cast<std::uint64_t>(*row.duration_ms);
  item.capture_local = std::move(row.capture_local);
  item.mtime_ms = mtime_ms;
  return item;
}

Result<std::vector<ReplicaItem>> Library::replica_items() const {
  auto writer = lock_index();
  auto person_files = writer->present_person_files();
  if (!person_files) return std::unexpected(person_files.error());
  std::unordered_map<Hash32, FileEntry> files;
  files.reserve(person_files->size());
  for (auto& f : *person_files)
    files.try_emplace(f.hash, FileEntry{std::move(f.rel_path), f.mtime_ms});
  person_files->clear();
  person_files->shrink_to_fit();

  std::unordered_map<Hash32, std::uint64_t> previews;
  {
    auto rows = writer->all_previews();
    if (!rows) return std::unexpected(rows.error());
    previews.reserve(files.size());
    for (const auto& p : *rows) previews[p.hash] |= preview_bits(p);
  }

  auto photos = writer->photos_with_status(index::photo_status::kHere);
  if (!photos) return std::unexpected(photos.error());
  std::vector<ReplicaItem> out;
  out.reserve(std::min(photos->size(), files.size()));
  for (auto& row : *photos) {
    const auto file = files.find(row.hash);
    if (file == files.end()) continue;
    const auto bits = previews.find(row.hash);
    out.push_back(store_parts::replica_item(std::move(row), file->second.rel_path,
                                            file->second.mtime_ms,
                                            bits == previews.end() ? 0 : bits->second));
  }
  return out;
}

}  // namespace qor_index::library
