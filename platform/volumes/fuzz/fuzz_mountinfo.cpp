// Arbitrary bytes as a mount table: every line read, every mount point
// looked up again as a path that lies under it, and the one-pass lookup on
// the text held to the same answer as the lookup on the parsed lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/volumes/mountinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mounts = qor_volumes::parse_mountinfo(text);
  for (const auto& m : mounts) {
    const auto held = qor_volumes::mount_holding(mounts, m.mount_point + "/x");
    if (!held || !qor_volumes::is_component_prefix(held->mount_point, m.mount_point + "/x"))
      __builtin_trap();
    for (const auto device :
         {std::optional<qor_volumes::DeviceNumber>{}, std::optional(m.device)}) {
      if (qor_volumes::mount_holding_in(text, m.mount_point, device) !=
          qor_volumes::mount_holding(mounts, m.mount_point, device)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
