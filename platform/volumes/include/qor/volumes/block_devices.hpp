#pragma once
// Block devices as the kernel's sysfs describes them, and the facts udev
// keeps about them. Every function takes the sysfs root (or udev's data
// folder) so that a test can hand it a tree of its own; each one reads
// afresh and answers "nothing" when the tree cannot be read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/volumes/mountinfo.hpp"

namespace qor_volumes {

// The kernel name ("sdb1", "dm-0", "loop3") of the block device with this
// number.
std::optional<std::string> block_device_name(const std::filesystem::path& sysfs,
                                             DeviceNumber device);

// The block device under a mount: its own device number, or, where that
// number is anonymous (btrfs), the device its source names under /dev.
std::optional<std::string> block_device_of(const std::filesystem::path& sysfs, const Mount& mount);

// The whole disks a block device lies on: a partition's disk, and for
// device-mapper and RAID devices the disks of every device beneath them.
// A device with nothing beneath it (a disk, a loop device) is its own disk.
// Sorted, each once.
std::optional<std::vector<std::string>> whole_disks_of(const std::filesystem::path& sysfs,
                                                       std::string_view name);

// True when every device at the bottom of this one hangs off a USB bus.
// Virtual devices (loop, zram, nbd, ...) are never USB, so neither is a
// device-mapper or RAID device built on one.
bool is_on_usb(const std::filesystem::path& sysfs, std::string_view name);

// One "E:" property of a block device from udev's database, e.g.
// "ID_FS_TYPE"; nothing when udev has no record or no such property.
std::optional<std::string> udev_property(const std::filesystem::path& udev_data,
                                         DeviceNumber device, std::string_view key);

// The USB names of the device behind a block device, as udev keeps them:
// vendor and product from their escaped forms ("ID_VENDOR_ENC",
// "ID_MODEL_ENC", decoded) where udev has them, else from the plain forms
// (in which udev put "_" for spaces), and the short serial. Each is absent
// when udev has none, or only white space.
struct UsbNames {
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  friend bool operator==(const UsbNames&, const UsbNames&) = default;
};
UsbNames usb_names(const std::filesystem::path& udev_data, DeviceNumber device);

// The file-system label whose link in `by_label` (as /dev/disk/by-label)
// leads to the same device as `source`, with udev's \xNN escapes decoded.
std::optional<std::string> label_of(const std::filesystem::path& by_label, std::string_view source);

// Undoes udev's escaping of link names: "\x20" and the like become bytes.
std::string unescape_udev(std::string_view name);

}  // namespace qor_volumes
