#pragma once
// The signed upload descriptor that announces a sealed drop.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "qor/crypto/drop/drop_error.hpp"
#include "qor/crypto/ids.hpp"

namespace qor_crypto::drop_seal {

struct DropUpload {
  ids::PublicKey signer;
  ids::FamilyId family;
  // The Photo home the drop is for (its DeviceId's bytes).
  ids::PublicKey recipient;
  // Plain BLAKE3-256 of the header bytes.
  std::array<std::uint8_t, 32> header_hash{};
  std::uint64_t total_length = 0;
  // Milliseconds since the epoch.
  std::uint64_t time_ms = 0;

  // Decodes the envelope, checks its signature under "drop-upload" and
  // reads the body.
  static std::expected<DropUpload, DropError> open(std::span<const std::uint8_t> envelope);
};

}  // namespace qor_crypto::drop_seal
