// libFuzzer target: the remembered camera aliases, from any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/media/camera/memory.hpp"

using namespace qor_media::camera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto aliases =
      aliases_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  // What was read writes back to the same map.
  if (aliases_from_json(nlohmann::json(aliases).dump(2)) != aliases) std::abort();
  return 0;
}
