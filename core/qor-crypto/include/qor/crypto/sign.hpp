#pragma once
// Purpose-labelled Ed25519 signatures. Every signature covers the message
// "qor1/" + purpose label + 0x00 + payload, so a signature made for one use
// is never accepted for another.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qor/crypto/ed25519.hpp"
#include "qor/crypto/secret.hpp"

namespace qor_crypto::sign {

enum class Purpose : std::uint8_t {
  LogEntry,
  MemberCert,
  DropUpload,
  DropFile,
};

// The purpose's label, its only meaning outside the process.
std::string_view label(Purpose purpose) noexcept;

inline constexpr std::string_view kPrefix = "qor1/";

using Signature = ed25519::Signature;
using PublicKeyBytes = ed25519::PublicKeyBytes;

// The bytes a signature covers, in one allocation of the exact length.
std::vector<std::uint8_t> signed_message(Purpose purpose, std::span<const std::uint8_t> payload);

// An Ed25519 signing key: its seed, libsodium's expanded secret and its
// public key. The secret parts are zeroed when the key is dropped.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  const PublicKeyBytes& public_key() const noexcept { return public_; }
  // The deterministic signature of the signed message of purpose and payload.
  Signature sign(Purpose purpose, std::span<const std::uint8_t> payload) const;

 private:
  SigningKey() = default;
  Secret<32> seed_;
  Secret<64> expanded_;
  PublicKeyBytes public_{};
};

}  // namespace qor_crypto::sign
