// libFuzzer target for the volume list: whatever the mount table says, the
// candidates are sorted and each once, lie directly in a volume root, are
// never "/" and never on the device the table gives "/".
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "qor/media/camera_mounts/watch.hpp"
#include "qor/volumes/mountinfo.hpp"

using namespace qor_media::camera_mounts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  const qor_volumes::VolumeRoots roots{{"/media/u", "/run/media/u"}, {"/media", "/mnt"}};
  const auto volumes = list_linux_volumes(table, roots);

  std::optional<qor_volumes::DeviceNumber> system;
  const auto mounts = qor_volumes::parse_mountinfo(table);
  for (const auto& m : mounts) {
    if (m.mount_point == "/") system = m.device;
  }
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const std::filesystem::path p(volumes[i].path);
    if (i > 0 && !(std::filesystem::path(volumes[i - 1].path) < p)) std::abort();
    const auto parent = p.parent_path().native();
    if (parent != "/media/u" && parent != "/run/media/u" && parent != "/media" && parent != "/mnt")
      std::abort();
    if (is_system_volume(p) || !p.has_filename()) std::abort();
    // Every candidate is a mount of the table, and none of them is on the
    // system's device.
    bool found = false;
    for (const auto& m : mounts) {
      if (m.mount_point != volumes[i].path) continue;
      if (system && m.device == *system) continue;
      found = true;
    }
    if (!found) std::abort();
  }
  return 0;
}
