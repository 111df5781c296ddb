// libFuzzer target: a camera's list of items already taken, from any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/media/camera/seen.hpp"

using namespace qor_media::camera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto seen = Seen::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!seen) return 0;
  // What was read writes back to the same list.
  const auto again = Seen::from_json(seen->to_json());
  if (!again || again->items() != seen->items()) std::abort();
  return 0;
}
