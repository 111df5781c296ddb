#pragma once
// One path's volume as the system reports it: the mount holding the path
// and the space on it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qor/library/volume/volume.hpp"
#include "qor/volumes/mountinfo.hpp"
#include "qor/volumes/probe.hpp"

namespace qor_library::volume::platform {

struct Disk {
  std::string file_system_type;  // the system's type name, lossy UTF-8 ("ext4", "fuse.sshfs")
  std::string mount_point;       // the folder the volume is mounted on, as bytes
  std::string source;            // what was mounted ("/dev/sdb1", "host:/export", "tmpfs")
  qor_volumes::DeviceNumber device;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool read_only = false;
  // Where the facts were read, for the questions asked of them later.
  qor_volumes::Sources sources;

  // Nothing when the path holds a zero byte, does not exist, or its
  // volume cannot be looked up.
  static std::optional<Disk> of(const std::filesystem::path& path);
  static std::optional<Disk> of(const std::filesystem::path& path,
                                const qor_volumes::Sources& sources);

  VolumeInfo volume() const;
  // The drive at `path` on this disk; the home drive (`system`) is never Usb.
  Drive drive(const std::filesystem::path& path, std::string label, bool system) const;
  // The kernel name of the block device under the volume, if it has one.
  std::optional<std::string> block_device() const;
};

}  // namespace qor_library::volume::platform
