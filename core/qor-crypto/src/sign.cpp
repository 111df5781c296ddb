/*
 * Signs payloads under a purpose: the purpose gives a label, the label and payload form one
 * message, and the key signs that message rather than the bare payload.
 */
#include "qor/crypto/sign.hpp"

namespace qor_crypto::sign {

// These texts go into the signed bytes, so changing one makes the signatures already made under it
// fail.
std::string_view label(Purpose purpose) noexcept {
  switch (purpose) {
    case Purpose::LogEntry: return "log-entry";
    case Purpose::MemberCert: return "member-cert";
    case Purpose::DropUpload: return "drop-upload";
    case Purpose::DropFile: return "drop-file";
  }
  return "";
}

std::vector<std::uint8_t> signed_message(Purpose purpose, std::span<const std::uint8_t> payload) {
  std::string_view name = label(purpose);
  std::vector<std::uint8_t> message;
  // For a LogEntry payload of 10 bytes this reserves 5 + 9 + 1 + 10 = 25.
  message.reserve(kPrefix.size() + name.size() + 1 + payload.size());
  message.insert(message.end(), kPrefix.begin(), kPrefix.end());
  message.insert(message.end(), name.begin(), name.end());
  message.push_back(0);
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ed25519::KeyPair pair = ed25519::from_seed(seed);
  SigningKey key;
  key.seed_ = Secret<32>(seed);
  key.expanded_ = std::move(pair.expanded);
  key.public_ = pair.public_key;
  return key;
}

Signature SigningKey::sign(Purpose purpose, std::span<const std::uint8_t> payload) const {
  // Signing uses the expanded secret made in from_seed, so the seed is not expanded again.
  return ed25519::sign(expanded_, signed_message(purpose, payload));
}

}  // namespace qor_crypto::sign
