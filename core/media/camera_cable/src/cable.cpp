/*
 * Finds a volume's USB tags by going from its path to a device number and from there to udev's
 * data, giving empty tags when a step shows no USB device.
 */
#include "qor/media/camera_cable/cable.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "qor/media/camera/identity.hpp"
#include "qor/volumes/block_devices.hpp"

namespace qor_media::camera_cable {

std::optional<qor_volumes::DeviceNumber> device_of(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // st_dev is the device the file lies on; st_rdev would be the one a device node stands for.
  return qor_volumes::DeviceNumber{major(st.st_dev), minor(st.st_dev)};
}

qor_media::camera::DeviceTags mount_tags(const std::filesystem::path& volume,
                                         const CableSources& sources) {
  // An unset function counts as no device; calling it would throw.
  const auto device = sources.device ? sources.device(volume) : std::nullopt;
  // File systems without a block device of their own have no USB device.
  if (!device || device->anonymous()) return {};
  const auto bus = qor_volumes::udev_property(sources.udev_data, *device, "ID_BUS");
  if (!bus || *bus != "usb") return {};
  const auto names = qor_volumes::usb_names(sources.udev_data, *device);
  return qor_media::camera::usb_device_tags(names.model, names.serial);
}

}  // namespace qor_media::camera_cable
