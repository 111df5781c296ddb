/*
 * Looks up the mount under a path once, keeps the facts in a Disk, and answers from them whether
 * the volume is network or USB, which file system it holds and which whole disks carry it. The
 * free functions build a Disk for each call and turn a failed lookup into the default VolumeInfo
 * or nothing. Later questions to sysfs and udev go to the sources the Disk was made from, so
 * fixtures stay in force throughout.
 */
#include "qor/library/volume/disk.hpp"

#include "qor/text/utf8.hpp"
#include "qor/volumes/block_devices.hpp"

namespace qor_library::volume::platform {

std::optional<Disk> Disk::of(const std::filesystem::path& path) {
  return of(path, qor_volumes::Sources::system());
}

std::optional<Disk> Disk::of(const std::filesystem::path& path,
                             const qor_volumes::Sources& sources) {
  auto facts = qor_volumes::examine(sources, path.native());
  if (!facts) return std::nullopt;
  Disk d;
  d.file_system_type = qor_text::to_valid_utf8(facts->mount.fs_type);
  // Kept as raw bytes, unlike the type name, because drives.cpp compares it with a canonical path
  // byte for byte.
  d.mount_point = std::move(facts->mount.mount_point);
  d.source = std::move(facts->mount.source);
  d.device = facts->mount.device;
  d.total_bytes = facts->total_bytes;
  d.free_bytes = facts->free_bytes;
  d.read_only = facts->read_only;
  d.sources = sources;
  return d;
}

// Only the device number and source are filled in; the other Mount fields keep their defaults.
std::optional<std::string> Disk::block_device() const {
  qor_volumes::Mount m;
  m.device = device;
  m.source = source;
  return qor_volumes::block_device_of(sources.sysfs, m);
}

VolumeInfo Disk::volume() const {
  // Decided first: returning here keeps `network` and `usb` from both being true and skips the
  // block device lookup.
  if (is_network_volume(file_system_type, source)) return VolumeInfo{"network", true, false};
  std::string type = file_system_type;
  // ntfs-3g and exfat-fuse all mount as "fuseblk"; udev probed the device
  // itself and knows which file system it holds.
  if (type == "fuseblk" && !device.anonymous()) {
    // Without a udev entry the type stays "fuseblk" and goes to fs_name as it is.
    if (auto probed = qor_volumes::udev_property(sources.udev_data, device, "ID_FS_TYPE"))
      type = *probed;
  }
  VolumeInfo info;
  info.file_system = std::string(fs_name(type));
  const auto block = block_device();
  info.usb = block && qor_volumes::is_on_usb(sources.sysfs, *block);
  return info;
}

Drive Disk::drive(const std::filesystem::path& path, std::string label, bool system) const {
  const VolumeInfo v = volume();
  Drive d;
  d.path = qor_text::to_valid_utf8(path.native());
  d.label = std::move(label);
  d.file_system = v.file_system;
  d.total_bytes = total_bytes;
  d.free_bytes = free_bytes;
  d.system = system;
  // Network wins over the rest. A home folder on a USB disk has v.usb true and system true, so it
  // falls through to Internal.
  d.kind = v.network            ? DriveKind::Network
           : (v.usb && !system) ? DriveKind::Usb
                                : DriveKind::Internal;
  return d;
}

}  // namespace qor_library::volume::platform

namespace qor_library::volume {

VolumeInfo volume_of(const std::filesystem::path& path) {
  return volume_of(path, qor_volumes::Sources::system());
}

VolumeInfo volume_of(const std::filesystem::path& path, const qor_volumes::Sources& sources) {
  const auto disk = platform::Disk::of(path, sources);
  if (!disk) return VolumeInfo{};
  return disk->volume();
}

std::optional<std::vector<std::string>> physical_disks_of(const std::filesystem::path& path) {
  return physical_disks_of(path, qor_volumes::Sources::system());
}

std::optional<std::vector<std::string>> physical_disks_of(const std::filesystem::path& path,
                                                          const qor_volumes::Sources& sources) {
  const auto disk = platform::Disk::of(path, sources);
  if (!disk) return std::nullopt;
  const auto block = disk->block_device();
  if (!block) return std::nullopt;
  auto disks = qor_volumes::whole_disks_of(sources.sysfs, *block);
  // An empty list becomes nothing, so a caller that gets a list has at least one disk in it.
  if (!disks || disks->empty()) return std::nullopt;
  // The same prefix on every name leaves their order unchanged: sda, sdb become disk:sda,
  // disk:sdb.
  for (auto& name : *disks) name.insert(0, "disk:");
  return disks;
}

}  // namespace qor_library::volume
