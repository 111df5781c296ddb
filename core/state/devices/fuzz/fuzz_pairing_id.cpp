// A pairing id of any bytes, as it arrives in a request path. An accepted
// id prints back as "pr_" and lower-case hex, and that text names the same
// session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/state/devices/pairing_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  const auto parsed = qor_state::parse_pairing_id(id);
  if (!parsed) {
    if (parsed.error().status() != 404) std::abort();
    return 0;
  }
  const std::string text = qor_state::pairing_id_text(*parsed);
  if (!text.starts_with("pr_") || text.size() < 4) std::abort();
  for (const char c : std::string_view(text).substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  const auto again = qor_state::parse_pairing_id(text);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
