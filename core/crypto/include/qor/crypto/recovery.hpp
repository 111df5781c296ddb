#pragma once
// The family's recovery secret, its BIP-39 English words and the family root
// key derived from its raw bytes (not from a BIP-39 seed).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/crypto/ids.hpp"
#include "qor/crypto/random.hpp"
#include "qor/crypto/secret.hpp"
#include "qor/crypto/sign.hpp"

namespace qor_crypto::recovery {

// Why a text could not be read as recovery words.
class WordsError {
 public:
  enum class Kind : std::uint8_t { UnknownWord, WrongCount, BadChecksum };

  // A word that is neither a list word nor an unambiguous beginning of one;
  // `position` counts from 1.
  static WordsError unknown_word(std::size_t position) { return {Kind::UnknownWord, position}; }
  // A number of words other than 12 or 24.
  static WordsError wrong_count(std::size_t count) { return {Kind::WrongCount, count}; }
  static WordsError bad_checksum() { return {Kind::BadChecksum, 0}; }

  Kind kind() const { return kind_; }
  std::size_t position() const { return kind_ == Kind::UnknownWord ? number_ : 0; }
  std::size_t count() const { return kind_ == Kind::WrongCount ? number_ : 0; }

  std::string_view code() const;
  std::string message() const;

  friend bool operator==(const WordsError&, const WordsError&) = default;

 private:
  WordsError(Kind kind, std::size_t number) : kind_(kind), number_(number) {}
  Kind kind_;
  std::size_t number_;
};

// 12 or 24 word numbers (indexes into the word list); zeroed when dropped.
class RecoveryWords {
 public:
  std::size_t count() const noexcept { return count_; }
  std::uint16_t index(std::size_t i) const noexcept { return indexes_[i]; }
  // The words joined by single spaces, in a buffer zeroed when dropped.
  SecretText phrase() const;
  // The words of the list, in order.
  std::vector<std::string_view> words() const;

  RecoveryWords(const RecoveryWords&) = default;
  RecoveryWords& operator=(const RecoveryWords&) = default;
  ~RecoveryWords() { wipe(indexes_.data(), sizeof indexes_); }

 private:
  friend class RecoverySecret;
  RecoveryWords() = default;
  std::array<std::uint16_t, 24> indexes_{};
  std::size_t count_ = 0;
};

// 16 bytes (12 words) or 32 bytes (24 words); zeroed when dropped. New
// secrets are always 16 bytes.
class RecoverySecret {
 public:
  static std::expected<RecoverySecret, random::RandomError> generate();
  // A secret from its stored bytes: 16 or 32 of them, otherwise nothing.
  static std::optional<RecoverySecret> from_bytes(std::span<const std::uint8_t> bytes);
  // Reads typed words: NFKD, lower case, split at Unicode white space; a
  // word may be shortened to 4 or more letters that begin only one list word.
  static std::expected<RecoverySecret, WordsError> from_words(std::string_view text);

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_.bytes().first(length_); }
  std::size_t word_count() const noexcept { return length_ == 16 ? 12 : 24; }

  RecoveryWords to_words() const;
  // The family root key: HKDF-SHA256 of the raw bytes under
  // "qor1/hkdf/root-ed25519" as the Ed25519 seed.
  sign::SigningKey family_root_key() const;
  // The FamilyId of the family root key's public key.
  ids::FamilyId family_id() const;

  friend bool operator==(const RecoverySecret& a, const RecoverySecret& b) {
    return ct_equal(a.bytes(), b.bytes());
  }

 private:
  RecoverySecret(std::span<const std::uint8_t> bytes);
  Secret<32> bytes_;
  std::size_t length_ = 16;
};

}  // namespace qor_crypto::recovery
