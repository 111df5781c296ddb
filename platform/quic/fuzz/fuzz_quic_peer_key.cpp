// The raw public key a peer presents in its TLS handshake (DER
// SubjectPublicKeyInfo), read into a device key or refused.
#include <cstddef>
#include <cstdint>

#include "quic_conn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto id = qor_quic::detail::device_key_of(data, size);
  if (id && id->bytes.size() != 32) __builtin_trap();
  return 0;
}
