// libFuzzer target: any text given as a pairing link is read without harm,
// and a link that is accepted writes a text that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/crypto/links/link.hpp"

using namespace qor_crypto::qr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = PairingLink::parse(text);
  if (!link) return 0;
  auto written = link->to_link();
  if (!written) std::abort();  // a parsed link has usable addresses
  auto back = PairingLink::parse(written->view());
  if (!back) std::abort();
  // Writing sorts the addresses and may drop some to fit.
  const auto expected = link_addresses(link->addresses);
  if (back->addresses.empty() || back->addresses.size() > expected.size() ||
      !std::equal(back->addresses.begin(), back->addresses.end(), expected.begin()) ||
      back->family != link->family || back->device != link->device ||
      !(back->secret == link->secret) || back->expiry != link->expiry) {
    std::abort();
  }
  return 0;
}
