/*
 * Fills in the parts of a drive's list entry that depend on whether it is plugged in or on what
 * was stored earlier.
 */
#include "qor/state/drives/drive_list.hpp"

#include <algorithm>

#include "qor/state/drives/drive_files.hpp"

namespace qor_state::drives {

VolumeSpace drive_space(const SpaceSource& space, const std::filesystem::path& mirror_folder,
                        const MountInfo& volume) {
  // A fresh reading at the mirror folder is preferred; the figures taken when the volume was
  // listed stand in when it fails.
  if (const auto read = space.space(mirror_folder)) return {read->available, read->total};
  return {volume.free_bytes, volume.total_bytes};
}

std::uint64_t too_large_count(const std::optional<LastRun>& last, std::string_view recorded_fs,
                              const std::optional<LastPass>& last_pass) {
  // A known last run decides, even with a count of zero. Without one, the skipped count is used
  // for FAT32 only, which cannot hold files of 4 GiB or more.
  if (last) return last->too_large;
  if (recorded_fs == "fat32" && last_pass) return last_pass->skipped;
  return 0;
}

void add_drive_kind_keys(nlohmann::json& item, const SafeFs& fs,
                         const std::filesystem::path& drives_folder, std::string_view drive,
                         std::optional<bool> plugged_internal,
                         const std::optional<std::vector<std::string>>& second_tags) {
  // A plugged drive refreshes the stored kind and an unplugged one shows it. With neither,
  // `internal` is left out rather than guessed.
  if (plugged_internal) {
    remember_internal(fs, drives_folder, drive, *plugged_internal);
    item["internal"] = *plugged_internal;
  } else if (const auto recalled = recalled_internal(drives_folder, drive)) {
    item["internal"] = *recalled;
  }
  // Absent tags leave `drive_kind` out; an empty list still sets it, to "usb_drive".
  if (second_tags) {
    const bool second = std::ranges::find(*second_tags, drive) != second_tags->end();
    item["drive_kind"] = second ? "second_drive" : "usb_drive";
  }
}

}  // namespace qor_state::drives
