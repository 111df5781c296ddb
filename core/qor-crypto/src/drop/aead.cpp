/*
 * Seals and opens data with libsodium's XChaCha20-Poly1305, writing into a buffer the caller has
 * already sized: sealed data is kTagLength bytes longer than its plaintext.
 */
#include "qor/crypto/drop/aead.hpp"

#include <sodium.h>

#include "qor/crypto/secret.hpp"

namespace qor_crypto::drop_seal::aead {

bool open(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) noexcept {
  // The tag length is tested first because the unsigned subtraction would wrap round for a shorter
  // input.
  if (sealed.size() < kTagLength || out.size() != sealed.size() - kTagLength) {
    wipe(out.data(), out.size());
    return false;
  }
  unsigned long long written = 0;
  // libsodium wants a real pointer even for an empty plaintext.
  std::uint8_t empty = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      out.empty() ? &empty : out.data(), &written, nullptr, sealed.data(), sealed.size(),
      associated_data.data(), associated_data.size(), nonce.data(), key.data());
  // On failure the buffer is wiped, so a caller who misses the false finds no plaintext there.
  if (rc != 0 || written != out.size()) {
    wipe(out.data(), out.size());
    return false;
  }
  return true;
}

// The caller must never repeat a nonce under one key. A wrongly sized buffer is refused before
// anything is written.
bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
          std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) noexcept {
  if (out.size() != plain.size() + kTagLength) return false;
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plain.data(), plain.size(),
                                             associated_data.data(), associated_data.size(),
                                             nullptr, nonce.data(), key.data());
  return written == out.size();
}

}  // namespace qor_crypto::drop_seal::aead
