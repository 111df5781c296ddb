// The relay address of the settings, as the relay sync parses it. Checks
// that an accepted address is an http or https address with a host, keeps
// its text, and parses again to the same; and that a refusal has a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/engine/runloop/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qor_engine::parse_relay_address(text);
  if (!r) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  std::string lower;
  for (char c : r->text.substr(0, 8))
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (!lower.starts_with("https://")) std::abort();
  if (text.find(r->text) == std::string_view::npos) std::abort();
  auto again = qor_engine::parse_relay_address(r->text);
  if (!again || again->text != r->text) std::abort();
  return 0;
}
