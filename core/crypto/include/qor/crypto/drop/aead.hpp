#pragma once
// XChaCha20-Poly1305 (ChaCha20-Poly1305 of RFC 8439 with a 24-byte nonce),
// the one authenticated cipher of sealed drops.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor_crypto::drop_seal::aead {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 24;
inline constexpr std::size_t kTagLength = 16;

using Key = std::span<const std::uint8_t, kKeyLength>;
using Nonce = std::span<const std::uint8_t, kNonceLength>;

// Opens `sealed` (ciphertext and tag) into `out`, which must hold
// sealed.size() - 16 bytes. False when the tag does not match or the sizes
// are wrong; `out` is then zeroed.
bool open(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) noexcept;

// Whether `sealed` opens, without writing anything.
bool verify(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
            std::span<const std::uint8_t> sealed) noexcept;

// Opens `sealed` where it lies: on success its first sealed.size() - 16
// bytes are the plaintext. On failure nothing is changed. Spares the second
// buffer a chunk would otherwise need.
bool open_in_place(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
                   std::span<std::uint8_t> sealed) noexcept;

// Seals `plain` into `out`, which must hold plain.size() + 16 bytes. Only
// tests and the sealing side need it; false when the sizes are wrong.
bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
          std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) noexcept;

}  // namespace qor_crypto::drop_seal::aead
