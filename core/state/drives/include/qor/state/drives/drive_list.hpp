#pragma once
// The pieces of one backup drive's item in the drive list that do not need
// the drive engine: the room on its volume, the count of files too large for
// its file system, and the keys that tell its kind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/files/safe_fs.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"

namespace qor_state::drives {

using qor_files::SafeFs;
using qor_library::diskguard::SpaceSource;
using qor_roles::usb::LastPass;
using qor_roles::usb_runs::LastRun;
using qor_roles::usb_runs::MountInfo;

struct VolumeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const VolumeSpace&) const = default;
};

// The volume under the Mirror folder as the space source reads it now,
// else the figures of the volume listing.
VolumeSpace drive_space(const SpaceSource& space, const std::filesystem::path& mirror_folder,
                        const MountInfo& volume);

// Files skipped as too large: the last run's count when this computer ran
// one, else a FAT32 drive's last complete pass as its mirror.json tells,
// else 0.
std::uint64_t too_large_count(const std::optional<LastRun>& last, std::string_view recorded_fs,
                              const std::optional<LastPass>& last_pass);

// Adds "internal" (the plugged volume's flag, remembered for later; the
// remembered one while unplugged; none when never seen) and, while the
// second-drive switch is on (`second_tags` given), "drive_kind".
void add_drive_kind_keys(nlohmann::json& item, const SafeFs& fs,
                         const std::filesystem::path& drives_folder, std::string_view drive,
                         std::optional<bool> plugged_internal,
                         const std::optional<std::vector<std::string>>& second_tags);

}  // namespace qor_state::drives
