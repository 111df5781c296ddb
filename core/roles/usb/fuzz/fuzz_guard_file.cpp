// libFuzzer target for the guard file: any bytes are refused or give a file
// that writes back and reads again to the same file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/roles/usb/guard.hpp"

using namespace qor_roles::usb::guard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = parse_guard_file(text, "x.guard.json");
  if (!file) return 0;
  std::string out;
  try {
    out = nlohmann::ordered_json(*file).dump(2);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  auto back = parse_guard_file(out, "x.guard.json");
  if (!back || !(*back == *file)) std::abort();
  return 0;
}
