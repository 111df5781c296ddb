// Any bytes as a relay address: what parses prints as a text that parses to
// the same address and prints the same again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/quic/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = qor_quic::RelayUrl::parse(text);
  if (!url) {
    if (url.error().empty()) std::abort();
    return 0;
  }
  const std::string printed = url->text();
  const auto again = qor_quic::RelayUrl::parse(printed);
  if (!again || *again != *url || again->text() != printed) std::abort();
  return 0;
}
