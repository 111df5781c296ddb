#pragma once
// The computer's storage as a person choosing where the library goes, or
// which drive becomes a USB Mirror drive, sees it. Every answer is looked
// up anew; nothing here fails: what cannot be read is left out, absent or
// the "other" volume.
//
// Every call blocks on the file system (a hung network mount can hold it):
// run it on the blocking pool or a thread of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/volumes/probe.hpp"

namespace qor_library::volume {

enum class DriveKind : std::uint8_t { Internal = 0, Usb = 1, Network = 2 };

// "internal", "usb", "network".
std::string_view to_string(DriveKind kind);

struct Drive {
  std::string path;         // the mount point; the home folder for the home drive
  std::string label;        // the folder's name; for the home drive its file system's label, or ""
  std::string file_system;  // a short name of `fs_name`, or "network"
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool system = false;  // the home drive
  DriveKind kind = DriveKind::Internal;

  friend bool operator==(const Drive&, const Drive&) = default;
};

struct VolumeInfo {
  std::string file_system = "other";  // a short name of `fs_name`, "network", or "other"
  bool network = false;
  bool usb = false;  // never together with `network`

  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

// The short name of a file-system type: "hfsplus", "fat32", "apfs",
// "exfat", "ntfs", "refs", "ext4", "btrfs", "xfs", or "other".
std::string_view fs_name(std::string_view type_name);

// A volume that lives on another computer: a network file system by its
// type, or a source written as "host:/path" or "//host/share".
bool is_network_volume(std::string_view fs_type, std::string_view source);

// Where the answers come from: the system's own sources, or fixtures.
struct Environment {
  qor_volumes::Sources sources;
  qor_volumes::VolumeRoots roots;
  std::optional<std::string> home;  // the HOME variable as found

  static Environment system();
};

// The home drive first (when HOME is an absolute path that can be looked
// up), then every writable volume mounted in a volume root, by path.
std::vector<Drive> drives();
std::vector<Drive> drives(const Environment& env);

// Every entry of the volume roots that is not a symbolic link (of /media
// and /mnt only the mount points), by path, then the home folder.
std::vector<std::filesystem::path> read_roots();
std::vector<std::filesystem::path> read_roots(const Environment& env);

VolumeInfo volume_of(const std::filesystem::path& path);
VolumeInfo volume_of(const std::filesystem::path& path, const qor_volumes::Sources& sources);

// The whole disks under a path's volume as keys "disk:<name>" (disk:sda,
// disk:nvme0n1), sorted; nothing for a volume without a block device or
// when the system cannot say.
std::optional<std::vector<std::string>> physical_disks_of(const std::filesystem::path& path);
std::optional<std::vector<std::string>> physical_disks_of(const std::filesystem::path& path,
                                                          const qor_volumes::Sources& sources);

// How callers are handed `physical_disks_of`.
using PhysicalDisksOf =
    std::function<std::optional<std::vector<std::string>>(const std::filesystem::path&)>;

}  // namespace qor_library::volume
