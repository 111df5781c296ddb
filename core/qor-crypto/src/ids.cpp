/*
 * Checks signatures against a public key and turns the key into text and back, the text being the
 * letter d and the base32 of the key bytes.
 */
#include "qor/crypto/ids.hpp"

#include "qor/crypto/text.hpp"

namespace qor_crypto::ids {

bool PublicKey::verify(sign::Purpose purpose, std::span<const std::uint8_t> payload,
                       std::span<const std::uint8_t> signature) const noexcept {
  return qor_log::crypto::verify(bytes_, purpose, payload, signature);
}

std::string PublicKey::text() const {
  // Appended rather than `"d" + ...`: g++ 12 misreads that insert at -O2 (-Wrestrict).
  std::string out(1, 'd');
  out += text::base32_encode(bytes_);
  return out;
}

std::expected<PublicKey, KeyTextError> PublicKey::parse_text(std::string_view text) {
  // The 32 bytes are 256 bits, which take 52 base32 characters, so only 53 characters with the d
  // can pass.
  if (text.size() != 1 + text::base32_length(32) || text.front() != 'd') {
    return std::unexpected(KeyTextError{});
  }
  auto bytes = text::base32_decode_exact<32>(text.substr(1));
  if (!bytes) return std::unexpected(KeyTextError{});
  return PublicKey(*bytes);
}

}  // namespace qor_crypto::ids
