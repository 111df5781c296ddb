// relay.json of any bytes: nothing crashes, and what reads back as a
// setting is written and read again as the same setting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/state/engine/relay_setting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto setting = qor_state::relay_setting::parse(bytes);
  if (setting.anchors && !setting.anchors->is_absolute()) std::abort();
  const auto again =
      qor_state::relay_setting::parse(qor_state::relay_setting::to_json(setting).dump());
  if (!(again == setting)) std::abort();
  return 0;
}
