#pragma once
// Which mounted volumes may hold a backup drive, and the short word that
// says why one may not. The removable rules judge the volumes offered as
// drives to plug in; the second-drive rules judge internal disks, which
// must not share a physical disk with the library.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor/library/core/library.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"

namespace qor_state::drives {

using qor_library::core::Library;
using qor_roles::usb_runs::MountInfo;
using qor_roles::usb_runs::UsbMirrors;

inline constexpr std::string_view kUnsupportedDisk = "unsupported_disk";
inline constexpr std::string_view kSystemDrive = "system_drive";
inline constexpr std::string_view kPhotoHomeDisk = "photo_home_disk";
inline constexpr std::string_view kCannotTellDisk = "cannot_tell_disk";
inline constexpr std::string_view kSamePhysicalDrive = "same_physical_drive";

using Refusal = std::optional<std::string_view>;

// The form two paths are compared in: the canonical path (the path as
// given when it cannot be resolved), ill-formed bytes replaced, lower case,
// without a Windows verbatim prefix. Volumes on case-blind file systems
// would otherwise slip past a comparison by letter case.
std::string comparable(const std::filesystem::path& path);

// One path lies inside the other, by whole components, or they are the
// same: "Photos" overlaps "Photos/Family" but not "Photos2".
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b);

// The removable rules, first match wins. `check_disks` is the second-drive
// switch: while it is off, internal volumes are plain candidates and no
// physical disk is asked for.
Refusal usb_path_refusal(const UsbMirrors& mirrors, const std::filesystem::path& library_folder,
                         const MountInfo& volume, bool check_disks);
Refusal usb_path_refusal(const UsbMirrors& mirrors, const Library& library, const MountInfo& volume,
                         bool check_disks);

// The second-drive rules, first match wins: a disk that cannot be told is
// refused, since a backup on the library's own disk dies with it.
Refusal second_drive_refusal(const UsbMirrors& mirrors, const std::filesystem::path& library_folder,
                             const MountInfo& volume);
Refusal second_drive_refusal(const UsbMirrors& mirrors, const Library& library,
                             const MountInfo& volume);

// The name a new backup drive gets: the given one unless it is empty.
std::string default_drive_name(std::string_view name, bool second_drive, bool internal);

}  // namespace qor_state::drives
