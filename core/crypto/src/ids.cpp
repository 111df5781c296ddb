/*
 * Gives public keys their signature check and their text form by delegating to the record library
 * and to device ids.
 */
#include "qor/crypto/ids.hpp"

namespace qor_crypto::ids {

bool PublicKey::verify(sign::Purpose purpose, std::span<const std::uint8_t> payload,
                       std::span<const std::uint8_t> signature) const noexcept {
  return qor_record::crypto::verify(bytes_, purpose, payload, signature);
}

std::string PublicKey::text() const { return device_id().text(); }

std::expected<PublicKey, KeyTextError> PublicKey::parse_text(std::string_view text) {
  auto id = DeviceId::from_str(text);
  // The parser's own error is dropped, so callers learn only that the text was refused.
  if (!id) return std::unexpected(KeyTextError{});
  return from_device_id(*id);
}

}  // namespace qor_crypto::ids
