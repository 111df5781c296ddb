#pragma once
// The secret of one pairing offer, and the session identifier by which a
// pairing connection is matched to the offer.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "qor/crypto/ids.hpp"
#include "qor/crypto/random.hpp"
#include "qor/crypto/secret.hpp"

namespace qor_crypto::pairing {

// 8 bytes; compared in constant time, every byte looked at.
class SessionId {
 public:
  SessionId() = default;
  explicit SessionId(const std::array<std::uint8_t, 8>& bytes) : bytes_(bytes) {}
  const std::array<std::uint8_t, 8>& bytes() const noexcept { return bytes_; }
  friend bool operator==(const SessionId& a, const SessionId& b) noexcept {
    return ct_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, 8> bytes_{};
};

// 16 random bytes, zeroed when dropped. Text: 26 base32 characters.
class PairingSecret {
 public:
  static std::expected<PairingSecret, random::RandomError> generate();
  static PairingSecret from_bytes(std::span<const std::uint8_t, 16> bytes) {
    return PairingSecret(Secret<16>(bytes));
  }
  // Exactly 26 characters of the lower-case base32 alphabet.
  static std::optional<PairingSecret> parse_text(std::string_view text);

  std::span<const std::uint8_t, 16> bytes() const noexcept { return secret_.bytes(); }
  SecretText to_text() const;
  SessionId session_id(const ids::FamilyId& family) const;

  friend bool operator==(const PairingSecret&, const PairingSecret&) = default;

 private:
  explicit PairingSecret(Secret<16> secret) : secret_(std::move(secret)) {}
  Secret<16> secret_;
};

}  // namespace qor_crypto::pairing
