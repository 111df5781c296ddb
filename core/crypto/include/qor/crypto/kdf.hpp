#pragma once
// HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869), built on libsodium's
// HMAC, which accepts keys of any length.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "qor/crypto/secret.hpp"

namespace qor_crypto::kdf {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kHashLength = 32;
// RFC 5869 caps the output of one expansion at 255 blocks.
inline constexpr std::size_t kMaxOutput = 255 * kHashLength;

// HMAC-SHA256 under `key` of the parts one after the other, nothing between.
Secret<32> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);

// HKDF-Extract; an empty salt stands for no salt (32 zero bytes).
Secret<32> hkdf_extract(Bytes salt, Bytes input_key_material);

class KdfError {
 public:
  explicit KdfError(std::size_t requested) : requested_(requested) {}
  std::size_t requested() const { return requested_; }
  std::string_view code() const { return "output_too_long"; }
  std::string message() const;

 private:
  std::size_t requested_;
};

// HKDF-Expand of the pseudo-random key into all of `out`.
std::expected<void, KdfError> hkdf_expand(std::span<const std::uint8_t, 32> prk, Bytes info,
                                          std::span<std::uint8_t> out);

// Extract then expand.
std::expected<void, KdfError> hkdf_sha256(Bytes salt, Bytes input_key_material, Bytes info,
                                          std::span<std::uint8_t> out);

// 32 bytes of HKDF-SHA256 without salt under an ASCII info text; the one
// form the keys of this program are derived with.
Secret<32> derive_key(Bytes input_key_material, std::string_view info);

}  // namespace qor_crypto::kdf
