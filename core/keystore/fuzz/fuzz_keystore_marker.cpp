// libFuzzer target: the key store's marker file is read from any bytes
// without harm, and a marker that is accepted is written back in a form
// that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/keystore/system/marker.hpp"

using namespace qor_keystore::system;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto marker = parse_marker(text);
  if (!marker) return 0;
  auto back = parse_marker(format_marker(*marker));
  if (!back || !(*back == *marker)) std::abort();
  return 0;
}
