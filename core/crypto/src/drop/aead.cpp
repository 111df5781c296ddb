/*
 * Seals and opens byte strings with XChaCha20-Poly1305 through libsodium, the tag following the
 * ciphertext. Opening writes either to a separate buffer or over the input, and the second way
 * runs the tag-only check first. A failure is a plain false, with no reason given.
 */
#include "qor/crypto/drop/aead.hpp"

#include <sodium.h>

#include "qor/crypto/secret.hpp"

namespace qor_crypto::drop_seal::aead {

bool open(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) noexcept {
  // The length test comes first because the subtraction would wrap for input shorter than a tag.
  // `out` must have exactly the plaintext's size.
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
  if (rc != 0 || written != out.size()) {
    wipe(out.data(), out.size());
    return false;
  }
  return true;
}

bool verify(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
            std::span<const std::uint8_t> sealed) noexcept {
  // Input of exactly kTagLength passes: the body is then empty and the tag covers only the
  // associated data.
  if (sealed.size() < kTagLength) return false;
  const std::size_t body = sealed.size() - kTagLength;
  // Without a plaintext pointer libsodium only checks the tag.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             nullptr, nullptr, sealed.data(), body, sealed.data() + body, associated_data.data(),
             associated_data.size(), nonce.data(), key.data()) == 0;
}

bool open_in_place(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
                   std::span<std::uint8_t> sealed) noexcept {
  // libsodium zeroes its output when the tag does not match, which in place
  // would destroy the input: check first, then decrypt over the input.
  if (!verify(key, nonce, associated_data, sealed)) return false;
  // Cannot wrap, since verify has already refused input shorter than the tag.
  const std::size_t body = sealed.size() - kTagLength;
  std::uint8_t empty = 0;
  // An empty body still needs a non-null pointer here, because null would ask libsodium for the
  // tag check alone. The tag bytes behind the body stay in place.
  std::uint8_t* m = body == 0 ? &empty : sealed.data();
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             m, nullptr, sealed.data(), body, sealed.data() + body, associated_data.data(),
             associated_data.size(), nonce.data(), key.data()) == 0;
}

bool seal(Key key, Nonce nonce, std::span<const std::uint8_t> associated_data,
          std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) noexcept {
  // libsodium is not told how large `out` is, so the size has to match before it writes. On a
  // mismatch `out` is left untouched.
  if (out.size() != plain.size() + kTagLength) return false;
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plain.data(), plain.size(),
                                             associated_data.data(), associated_data.size(),
                                             nullptr, nonce.data(), key.data());
  return written == out.size();
}

}  // namespace qor_crypto::drop_seal::aead
