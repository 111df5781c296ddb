/*
 * Holds the recovery secret, the keys that follow from it and the text forms of its words and
 * errors. The secret is the single root: family_root_key() derives an Ed25519 seed from it, and
 * family_id() follows from that key's public half, so the same secret gives the same family again.
 */
#include <fmt/format.h>

#include "qor/bip39/english.hpp"
#include "qor/crypto/kdf.hpp"
#include "qor/crypto/recovery.hpp"

namespace qor_crypto::recovery {

std::string_view WordsError::code() const {
  switch (kind_) {
    case Kind::UnknownWord: return "word_not_in_list";
    case Kind::WrongCount: return "wrong_count";
    case Kind::BadChecksum: return "checksum_failed";
  }
  return "";
}

std::string WordsError::message() const {
  switch (kind_) {
    case Kind::UnknownWord: return fmt::format("word {} is not in the word list", number_);
    case Kind::WrongCount:
      return fmt::format("{} words were given; recovery words are 12 or 24", number_);
    case Kind::BadChecksum: return "the words do not fit together (checksum failed)";
  }
  return "";
}

// Does not check the length itself; from_bytes() lets through only 16 or 32 bytes, and generate()
// passes 16.
RecoverySecret::RecoverySecret(std::span<const std::uint8_t> bytes) : length_(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), bytes_.data());
}

std::expected<RecoverySecret, random::RandomError> RecoverySecret::generate() {
  auto bytes = random::random_bytes<16>();
  if (!bytes) return std::unexpected(bytes.error());
  return RecoverySecret(bytes->bytes());
}

std::optional<RecoverySecret> RecoverySecret::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16 && bytes.size() != 32) return std::nullopt;
  return RecoverySecret(bytes);
}

sign::SigningKey RecoverySecret::family_root_key() const {
  // The label keeps this seed apart from other keys derived from the same secret.
  Secret<32> seed = kdf::derive_key(bytes(), "qor1/hkdf/root-ed25519");
  return sign::SigningKey::from_seed(seed.bytes());
}

ids::FamilyId RecoverySecret::family_id() const {
  return ids::family_id_from_root_public_key(ids::PublicKey(family_root_key().public_key()));
}

SecretText RecoveryWords::phrase() const {
  // Counts the spaces first, 11 for 12 words; the test for zero keeps count_ - 1 from wrapping
  // around. The exact size lets the buffer be allocated once.
  std::size_t length = count_ == 0 ? 0 : count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) length += qor_bip39::kEnglishWords[indexes_[i]].size();
  SecretBuffer<char> text(length);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) text.push_back(' ');
    std::string_view word = qor_bip39::kEnglishWords[indexes_[i]];
    text.append({word.data(), word.size()});
  }
  return SecretText(std::move(text));
}

std::vector<std::string_view> RecoveryWords::words() const {
  std::vector<std::string_view> out;
  out.reserve(count_);
  // The views point into the word list, so they do not depend on this object's lifetime.
  for (std::size_t i = 0; i < count_; ++i) out.push_back(qor_bip39::kEnglishWords[indexes_[i]]);
  return out;
}

}  // namespace qor_crypto::recovery
