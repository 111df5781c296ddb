// The replica list: the photos held here with their file in a person
// folder, as other computers compare and copy them. Built in one pass over
// the photo rows with hash-map look-ups, under the writer so that no write
// comes between its three reads.

#include <unordered_map>

#include "inner.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

using qor_library::replica::ReplicaItem;
using qor_record::ids::Hash32;

namespace {

// A photo's first file in a person folder and the previews it has.
struct FileEntry {
  std::string rel_path;
  std::int64_t mtime_ms = 0;
  std::uint64_t previews = 0;
};

std::uint64_t preview_bits(const qor_library::index::PreviewKind& p) {
  namespace bits = qor_library::replica::preview_bits;
  if (p.px == 1600) return p.made_by == 2 ? bits::kLarge | bits::kLargeFromPhone : bits::kLarge;
  if (p.px == 320) return bits::kSmall;
  return 0;
}

}  // namespace

ReplicaItem store_parts::replica_item(qor_library::index::PhotoRow&& row, std::string rel_path,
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
  std::unordered_map<Hash32, FileEntry> files;
  // Files come oldest first: a hash keeps its first.
  auto read = writer->each_present_person_file([&](qor_library::index::PersonFile&& f) {
    files.try_emplace(f.hash, FileEntry{std::move(f.rel_path), f.mtime_ms, 0});
  });
  if (!read) return std::unexpected(read.error());

  // Previews of photos with no file here are not listed.
  auto previews = writer->each_preview([&](const qor_library::index::PreviewKind& p) {
    if (const auto file = files.find(p.hash); file != files.end())
      file->second.previews |= preview_bits(p);
  });
  if (!previews) return std::unexpected(previews.error());

  auto photos = writer->photos_with_status(qor_library::index::photo_status::kHere);
  if (!photos) return std::unexpected(photos.error());
  std::vector<ReplicaItem> out;
  out.reserve(std::min(photos->size(), files.size()));
  for (auto& row : *photos) {
    const auto file = files.find(row.hash);
    if (file == files.end()) continue;
    // A photo's hash is its row's key: each entry is taken once.
    out.push_back(store_parts::replica_item(std::move(row), std::move(file->second.rel_path),
                                            file->second.mtime_ms, file->second.previews));
  }
  return out;
}

}  // namespace qor_library::core
