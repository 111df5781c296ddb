#pragma once
// Public keys and the family identifier as the rest of the program sees
// them. A device's public key holds the same 32 bytes as its DeviceId and
// has the same text form.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qor/crypto/sign.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_crypto::ids {

using DeviceId = qor_record::ids::DeviceId;
// 16 bytes; "f" and 26 base32 characters (text() and from_str()).
using FamilyId = qor_record::ids::FamilyId;

// A text that is not a public key's text.
class KeyTextError {
 public:
  std::string_view code() const { return "bad_public_key"; }
  std::string message() const { return "not the text of a public key"; }
  friend bool operator==(const KeyTextError&, const KeyTextError&) = default;
};

// A 32-byte compressed Ed25519 public key.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(const sign::PublicKeyBytes& bytes) : bytes_(bytes) {}
  static PublicKey from_device_id(const DeviceId& id) { return PublicKey(id.bytes); }

  const sign::PublicKeyBytes& bytes() const noexcept { return bytes_; }
  DeviceId device_id() const { return DeviceId{bytes_}; }

  // Whether `signature` is a valid strict Ed25519 signature of the signed
  // message of purpose and payload under this key. Malformed keys and
  // signatures of any length are simply not valid.
  bool verify(sign::Purpose purpose, std::span<const std::uint8_t> payload,
              std::span<const std::uint8_t> signature) const noexcept;

  // "d" followed by the 52 base32 characters of the bytes.
  std::string text() const;
  // Exactly 53 characters: "d" and 52 base32 characters that decode to 32
  // bytes with the unused low bits zero.
  static std::expected<PublicKey, KeyTextError> parse_text(std::string_view text);
  static std::expected<PublicKey, KeyTextError> from_str(std::string_view text) {
    return parse_text(text);
  }

  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  sign::PublicKeyBytes bytes_{};
};

// The first 16 bytes of the labelled hash "family-id" of the root key.
inline FamilyId family_id_from_root_public_key(const PublicKey& root) {
  return qor_record::crypto::family_id_of_root(root.bytes());
}

}  // namespace qor_crypto::ids
