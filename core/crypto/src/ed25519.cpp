#include "qor/crypto/ed25519.hpp"

#include <sodium.h>

#include "sodium_init.hpp"

namespace qor_crypto::ed25519 {

KeyPair from_seed(std::span<const std::uint8_t, 32> seed) {
  detail::ensure_sodium();
  KeyPair pair;
  crypto_sign_ed25519_seed_keypair(pair.public_key.data(), pair.expanded.data(), seed.data());
  return pair;
}

Signature sign(const Secret<64>& expanded, std::span<const std::uint8_t> message) {
  detail::ensure_sodium();
  Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(),
                               expanded.data());
  return sig;
}

bool verify_strict(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != crypto_sign_ed25519_PUBLICKEYBYTES ||
      signature.size() != crypto_sign_ed25519_BYTES) {
    return false;
  }
  detail::ensure_sodium();
  // libsodium 1.0.18 (built without ED25519_COMPAT) refuses a non-canonical
  // S, an R or key of small order and a key that is not a canonical point,
  // and compares the recomputed R with the given one byte for byte (without
  // the cofactor). An R that is no point at all can never equal the
  // recomputed encoding.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

}  // namespace qor_crypto::ed25519
