/*
 * Builds the lists of volumes a user can pick a backup drive from. Volumes come from the mirrors
 * object, the volume rules drop the refused ones, and the survivors become JSON with their space
 * and whether they already hold a recorded drive of this family. The removable and second-drive
 * answers share one item builder and differ in the volumes asked for, the rules applied and two
 * extra keys.
 */
#include "qor/state/drives/candidates.hpp"

#include <algorithm>

#include "qor/library/diskguard/reserve.hpp"
#include "qor/roles/usb/layout.hpp"

namespace qor_state::drives {

namespace {

nlohmann::json item(const MountInfo& volume, const CandidateFacts& facts, bool removable_list) {
  nlohmann::json out = {
      {"id", volume.id},
      {"label", volume.label},
      {"file_system", volume.file_system},
      {"free_bytes", volume.free_bytes},
      {"total_bytes", volume.total_bytes},
      {"needs_bytes", facts.needs_bytes},
      {"fits", fits(volume.free_bytes, volume.total_bytes, facts.needs_bytes, facts.disk_guard)},
      {"already_mirror", already_mirror(volume, facts)},
  };
  // Only the removable list can mix internal and removable volumes, so only its items say which
  // kind they are.
  if (removable_list) {
    out["internal"] = volume.internal;
    out["kind"] = volume.internal ? "fixed_disk" : "removable";
  }
  return out;
}

}  // namespace

bool fits(std::uint64_t free_bytes, std::uint64_t total_bytes, std::uint64_t needs,
          const qor_library::qordir::DiskGuardSettings& disk_guard) {
  // The reserve depends on the volume's total size and is kept out of what a backup may use. With
  // 100 bytes free and a reserve of 30, needs of 70 fit and 71 do not.
  const std::uint64_t reserve = qor_library::diskguard::reserve_for(total_bytes, disk_guard);
  // The values are unsigned: without the comparison, a free space below the reserve would wrap to
  // a huge room.
  const std::uint64_t room = free_bytes > reserve ? free_bytes - reserve : 0;
  return room >= needs;
}

bool already_mirror(const MountInfo& volume, const CandidateFacts& facts) {
  for (const auto& [layout, doc] : qor_roles::usb::find_mirror_folders(volume.path)) {
    if (doc.family != facts.family || doc.genesis != facts.genesis) continue;
    const bool known = std::ranges::any_of(facts.drives, [&](const RecordedDrive& d) {
      // A drive the record marks removed does not count, so a volume still carrying its folder is
      // not reported as a backup drive.
      return !d.removed && d.id.text() == doc.drive;
    });
    if (known) return true;
  }
  return false;
}

std::vector<MountInfo> usb_candidates(const UsbMirrors& mirrors,
                                      const std::filesystem::path& library_folder,
                                      bool second_drive_switch) {
  std::vector<MountInfo> out;
  for (auto& volume : mirrors.mounts()) {
    // An empty refusal means that no rule objected to the volume.
    if (!usb_path_refusal(mirrors, library_folder, volume, second_drive_switch))
      out.push_back(std::move(volume));
  }
  return out;
}

std::vector<MountInfo> second_drive_candidates(const UsbMirrors& mirrors,
                                               const std::filesystem::path& library_folder) {
  std::vector<MountInfo> out;
  for (auto& volume : mirrors.second_mounts()) {
    if (!second_drive_refusal(mirrors, library_folder, volume)) out.push_back(std::move(volume));
  }
  return out;
}

nlohmann::json removable_answer(const UsbMirrors& mirrors, const CandidateFacts& facts,
                                bool second_drive_switch) {
  auto volumes = usb_candidates(mirrors, facts.library_folder, second_drive_switch);
  // False sorts before true, so removable volumes come first; the stable sort keeps the mount
  // order within each group.
  std::ranges::stable_sort(volumes, std::less<>{}, &MountInfo::internal);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& volume : volumes) items.push_back(item(volume, facts, true));
  return {{"items", std::move(items)}};
}

std::expected<nlohmann::json, ApiError> second_drives_answer(const UsbMirrors& mirrors,
                                                             const CandidateFacts& facts,
                                                             bool second_drive_switch) {
  if (!second_drive_switch) return std::unexpected(ApiError::not_found("not found"));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& volume : second_drive_candidates(mirrors, facts.library_folder))
    items.push_back(item(volume, facts, false));
  return nlohmann::json{{"items", std::move(items)}};
}

}  // namespace qor_state::drives
