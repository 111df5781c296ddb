#include "qor/crypto/pairing/pairing_secret.hpp"

#include <string>

#include "qor/crypto/kdf.hpp"
#include "qor/crypto/text.hpp"

namespace qor_crypto::pairing {

namespace {

kdf::Bytes ascii_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<PairingSecret, random::RandomError> PairingSecret::generate() {
  auto bytes = random::random_bytes<16>();
  if (!bytes) return std::unexpected(bytes.error());
  return PairingSecret(std::move(*bytes));
}

std::optional<PairingSecret> PairingSecret::parse_text(std::string_view text) {
  Secret<16> bytes;
  if (!text::base32_decode_into(text, bytes.bytes())) return std::nullopt;
  return PairingSecret(std::move(bytes));
}

SecretText PairingSecret::to_text() const {
  // Encoded by hand into a wiped buffer: a plain string would leave copies
  // of the secret in freed memory.
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  SecretBuffer<char> chars(text::base32_length(16));
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : secret_.bytes()) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      chars.push_back(alphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) chars.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  buffer = 0;
  return SecretText(std::move(chars));
}

SessionId PairingSecret::session_id(const ids::FamilyId& family) const {
  std::array<std::uint8_t, 8> out{};
  // 8 bytes are far below HKDF's limit, so this cannot fail.
  (void)kdf::hkdf_sha256(family.bytes, secret_.bytes(), ascii_bytes("qor1/hkdf/pair-session"), out);
  return SessionId(out);
}

}  // namespace qor_crypto::pairing
