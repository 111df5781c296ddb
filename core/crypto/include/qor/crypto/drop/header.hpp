#pragma once
// The signed header of a sealed drop file.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qor/crypto/device.hpp"
#include "qor/crypto/drop/decryptor.hpp"
#include "qor/crypto/drop/drop_error.hpp"
#include "qor/crypto/drop/format.hpp"
#include "qor/crypto/ids.hpp"

namespace qor_crypto::drop_seal {

struct Recipient {
  ids::PublicKey device;
  std::array<std::uint8_t, kWrappedKeyLength> wrapped_key{};
};

struct DropHeader {
  std::vector<std::uint8_t> header_bytes;
  std::vector<Recipient> recipients;
  ids::FamilyId family;
  ids::PublicKey sender;
  std::array<std::uint8_t, 32> ephemeral_key{};
  std::uint64_t key8 = 0;
  std::array<std::uint8_t, kNoncePrefixLength> nonce_prefix{};

  // Decodes the envelope, checks its signature under "drop-file" and reads
  // the header strictly.
  static std::expected<DropHeader, DropError> from_envelope(std::span<const std::uint8_t> envelope);

  // Plain BLAKE3-256 of the header bytes, to compare with the upload's.
  std::array<std::uint8_t, 32> header_hash() const;

  // Unwraps the file key for this device and derives the payload key.
  std::expected<DropDecryptor, DropError> decryptor(const device::DeviceKeys& keys) const;
};

// The key that wraps a recipient's file key: HKDF-SHA256 with the salt
// ephemeral key ‖ recipient X25519 key over the X25519 shared secret.
// Refused when the shared secret is all zeros.
std::expected<Secret<32>, DropError> wrap_key(std::span<const std::uint8_t, 32> shared_secret,
                                              std::span<const std::uint8_t, 32> ephemeral_key,
                                              std::span<const std::uint8_t, 32> recipient_x25519);

}  // namespace qor_crypto::drop_seal
