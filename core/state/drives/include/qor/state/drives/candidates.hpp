#pragma once
// The volumes the page may choose a backup drive on: the removable list
// (USB drives, and internal volumes other than the system one) and the
// second-drive list (internal disks apart from the library's), each item
// with its room and whether it holds one of this family's drives already.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/roles/usb/error.hpp"
#include "qor/state/drives/volume_rules.hpp"

namespace qor_state::drives {

using qor_api::errors::ApiError;
using qor_roles::usb::RecordedDrive;

// What every candidate item is judged against, gathered once per list.
struct CandidateFacts {
  std::filesystem::path library_folder;
  // Bytes of the photos held here; 0 when the index could not be read.
  std::uint64_t needs_bytes = 0;
  qor_library::qordir::DiskGuardSettings disk_guard;
  std::string family;
  std::string genesis;
  // The record's drives; removed ones never count.
  std::vector<RecordedDrive> drives;
};

// Free bytes less the volume's reserve (never below 0) hold `needs`.
bool fits(std::uint64_t free_bytes, std::uint64_t total_bytes, std::uint64_t needs,
          const qor_library::qordir::DiskGuardSettings& disk_guard);

// A Mirror folder of this family on the volume whose drive the record
// knows and has not removed; byte-exact comparisons.
bool already_mirror(const MountInfo& volume, const CandidateFacts& facts);

// The volumes of `UsbMirrors::mounts` that the removable rules let through,
// in the lister's order.
std::vector<MountInfo> usb_candidates(const UsbMirrors& mirrors,
                                      const std::filesystem::path& library_folder,
                                      bool second_drive_switch);
// The volumes of `UsbMirrors::second_mounts` that the second-drive rules
// let through, in the lister's order.
std::vector<MountInfo> second_drive_candidates(const UsbMirrors& mirrors,
                                               const std::filesystem::path& library_folder);

// {"items": [...]}: every removable candidate with all ten keys, the
// removable ones before the internal ones, the lister's order kept within
// each.
nlohmann::json removable_answer(const UsbMirrors& mirrors, const CandidateFacts& facts,
                                bool second_drive_switch);
// The second-drive list, without "internal" and "kind", in the lister's
// order; 404 "not found" while the switch is off.
std::expected<nlohmann::json, ApiError> second_drives_answer(const UsbMirrors& mirrors,
                                                             const CandidateFacts& facts,
                                                             bool second_drive_switch);

}  // namespace qor_state::drives
