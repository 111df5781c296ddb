// libFuzzer target for mirror.json as read from a drive: any bytes are
// refused or give a document that writes back (without "last_pass" when
// there is none) and reads again to the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/roles/usb/layout.hpp"

using namespace qor_roles::usb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = parse_mirror_json(text, "mirror.json");
  if (!doc) return 0;
  std::string out;
  try {
    out = nlohmann::ordered_json(*doc).dump(2);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  if (!doc->last_pass && out.find("\"last_pass\"") != std::string::npos) std::abort();
  auto back = parse_mirror_json(out, "mirror.json");
  if (!back || !(*back == *doc)) std::abort();
  return 0;
}
