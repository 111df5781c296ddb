// The place file as a person or a broken disk may leave it: parsing never
// crashes, and what parses writes back to text that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/desktop/window_state/window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = qor_desktop::window_state;
  const auto place = ws::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (place) {
    const auto again = ws::parse(ws::format(*place));
    if (!again || !(*again == *place)) std::abort();
    const ws::Monitor m{0, 0, 1920, 1080};
    (void)ws::on_a_monitor(*place, std::span<const ws::Monitor>(&m, 1));
  }
  return 0;
}
