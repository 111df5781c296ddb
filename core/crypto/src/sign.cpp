/*
 * Builds an Ed25519 key from its seed and signs purpose and payload as one message, which ties a
 * signature to its purpose.
 */
#include "qor/crypto/sign.hpp"

namespace qor_crypto::sign {

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ed25519::KeyPair pair = ed25519::from_seed(seed);
  SigningKey key;
  key.seed_ = Secret<32>(seed);
  key.expanded_ = std::move(pair.expanded);
  key.public_ = pair.public_key;
  return key;
}

Signature SigningKey::signature(Purpose purpose, std::span<const std::uint8_t> payload) const {
  return ed25519::sign(expanded_, signed_message(purpose, payload));
}

}  // namespace qor_crypto::sign
