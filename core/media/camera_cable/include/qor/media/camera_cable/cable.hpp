#pragma once
// Which USB device a mounted volume belongs to, told by its product name
// and serial, so that a camera that mounts as a disk can be told apart
// from the card reader in which a card sits.

#include <filesystem>
#include <functional>
#include <optional>

#include "qor/media/camera/storage.hpp"
#include "qor/volumes/mountinfo.hpp"

namespace qor_media::camera_cable {

// The device number of the file system holding a path (stat(2), links
// followed); none when it cannot be read.
std::optional<qor_volumes::DeviceNumber> device_of(const std::filesystem::path& path);

// Where the facts come from.
struct CableSources {
  std::filesystem::path udev_data = "/run/udev/data";
  std::function<std::optional<qor_volumes::DeviceNumber>(const std::filesystem::path&)> device =
      device_of;
};

// The USB tags of the device behind the volume mounted at `volume`: the
// product name and serial udev keeps for the volume's block device, when
// udev says it sits on USB; empty tags otherwise (a card reader's generic
// names and serials give none either).
qor_media::camera::DeviceTags mount_tags(const std::filesystem::path& volume,
                                         const CableSources& sources = {});

}  // namespace qor_media::camera_cable
