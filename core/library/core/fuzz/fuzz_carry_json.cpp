// Any text as the sidecar of a carried photo, a file a person can touch:
// a sidecar that reads is written back and reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/library/core/carry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = qor_library::core::carry::CarryJson::read(text);
  if (!json) return 0;
  auto again = qor_library::core::carry::CarryJson::read(json->to_json().dump(2));
  if (!again || !(*again == *json)) std::abort();
  return 0;
}
