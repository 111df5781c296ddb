#pragma once
// The raw Ed25519 primitive (RFC 8032) over whole messages. The rest of the
// program signs and checks labelled messages through sign.hpp; this layer is
// kept apart so it can be checked against the published test vectors.

#include <array>
#include <cstdint>
#include <span>

#include "qor/crypto/secret.hpp"

namespace qor_crypto::ed25519 {

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// A key pair from a 32-byte seed. `expanded` is libsodium's 64-byte secret
// key (the seed followed by the public key).
struct KeyPair {
  Secret<64> expanded;
  PublicKeyBytes public_key{};
};
KeyPair from_seed(std::span<const std::uint8_t, 32> seed);

// The deterministic signature of `message`.
Signature sign(const Secret<64>& expanded, std::span<const std::uint8_t> message);

// Strict verification: the key must decode to a point not of small order, S
// must be below the group order, R must not be of small order, and R must
// equal the encoding of [S]B - [k]A byte for byte. Any malformed input is a
// plain failure.
bool verify_strict(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) noexcept;

}  // namespace qor_crypto::ed25519
