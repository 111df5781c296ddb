// The small reads of the screens besides photo pages: the calendar, the
// places of the globe, photos per device, the hashes of a whole selection,
// HEIC photos, the bytes of chosen photos and the totals of a camera's
// folders.

#include <algorithm>

#include "inner.hpp"

namespace qor_library::core {

using qor_record::ids::Hash32;

Result<std::vector<qor_library::index::MonthCount>> Library::calendar_of(
    const PhotoQuery& query) const {
  const qor_library::index::PhotoFilter filter = query.filter();
  const bool elsewhere = viewer();
  return with_reader(
      [&](qor_library::index::Index& ix) { return ix.calendar_filtered(filter, elsewhere); });
}

Result<std::vector<qor_library::index::PhotoSpot>> Library::photo_spots() const {
  const bool elsewhere = viewer();
  return with_reader([&](qor_library::index::Index& ix) { return ix.photo_spots(elsewhere); });
}

Result<std::vector<qor_library::index::DeviceTotal>> Library::device_totals() const {
  return with_reader([](qor_library::index::Index& ix) { return ix.device_totals(); });
}

Result<qor_library::index::MatchingHashes> Library::photo_hashes(const PhotoQuery& query,
                                                                 std::uint64_t max) const {
  const qor_library::index::PhotoFilter filter = query.filter();
  const bool elsewhere = viewer();
  return with_reader(
      [&](qor_library::index::Index& ix) { return ix.hashes_matching(filter, max, elsewhere); });
}

Result<std::map<Hash32, std::uint32_t>> Library::file_counts(std::span<const Hash32> hashes) const {
  auto counts = with_reader([&](qor_library::index::Index& ix) { return ix.file_counts(hashes); });
  if (!counts) return std::unexpected(counts.error());
  std::map<Hash32, std::uint32_t> out;
  for (const auto& c : *counts) out.emplace(c.hash, c.count);
  return out;
}

Result<qor_library::index::PhotoTotals> Library::extra_totals(const PhotoQuery& query) const {
  const qor_library::index::PhotoFilter filter = query.filter();
  const bool elsewhere = viewer();
  return with_reader(
      [&](qor_library::index::Index& ix) { return ix.extra_totals(filter, elsewhere); });
}

Result<std::uint64_t> Library::heic_photos() const {
  return with_reader(
      [](qor_library::index::Index& ix) { return ix.count_present_with_mime("image/heic"); });
}

Result<std::uint64_t> Library::photos_bytes(std::span<const Hash32> hashes) const {
  // The index sums per batch of hashes, so a repeat in another batch would
  // count twice.
  std::vector<Hash32> distinct(hashes.begin(), hashes.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  return with_reader([&](qor_library::index::Index& ix) { return ix.bytes_of(distinct); });
}

Result<qor_library::index::CameraFolderTotals> Library::camera_folder_totals(
    std::string_view folder) const {
  return with_reader(
      [&](qor_library::index::Index& ix) { return ix.camera_folder_totals(folder); });
}

}  // namespace qor_library::core
