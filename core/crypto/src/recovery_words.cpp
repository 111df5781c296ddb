// Recovery secrets to words and back, as BIP-39 lays the bits out: the
// secret's bytes, then the first bytes/4 bits of its SHA-256, cut into
// 11-bit word numbers, most significant bit first.

#include <sodium.h>

#include <algorithm>

#include "qor/bip39/english.hpp"
#include "qor/crypto/recovery.hpp"
#include "typed_text.hpp"

namespace qor_crypto::recovery {
namespace {

constexpr std::size_t kMaxWords = 24;
constexpr std::size_t kMinPrefix = 4;

// Secret bytes followed by their checksum byte: 33 bytes hold the 264 bits
// of 24 words, and the first 17 the 132 bits of 12.
using Packed = Secret<33>;

std::uint8_t checksum_byte(std::span<const std::uint8_t> secret) {
  Secret<crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), secret.data(), secret.size());
  return digest[0];
}

// Checksum bits kept for a secret of `length` bytes, as a mask of the top
// bits of the checksum byte.
std::uint8_t checksum_mask(std::size_t length) { return length == 16 ? 0xF0 : 0xFF; }

std::uint16_t read_11(const Packed& packed, std::size_t bit) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 11; ++i, ++bit) {
    v = (v << 1) | ((packed[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return static_cast<std::uint16_t>(v);
}

void write_11(Packed& packed, std::size_t bit, std::uint16_t value) {
  for (int i = 10; i >= 0; --i, ++bit) {
    if ((value >> i) & 1u) packed[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  }
}

// The index of a typed word: a list word, or a beginning of at least four
// letters that exactly one list word has.
std::optional<std::uint16_t> lookup(std::span<const std::int32_t> word) {
  if (word.size() > qor_bip39::kLongestWord) return std::nullopt;
  std::array<char, qor_bip39::kLongestWord> chars{};
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] < 0x21 || word[i] > 0x7E) {
      wipe(chars.data(), chars.size());
      return std::nullopt;
    }
    chars[i] = static_cast<char>(word[i]);
  }
  std::string_view typed(chars.data(), word.size());
  const auto& list = qor_bip39::kEnglishWords;
  auto it = std::lower_bound(list.begin(), list.end(), typed);
  std::optional<std::uint16_t> found;
  if (it != list.end() && *it == typed) {
    found = static_cast<std::uint16_t>(it - list.begin());
  } else if (typed.size() >= kMinPrefix && it != list.end() && it->starts_with(typed) &&
             (it + 1 == list.end() || !(it + 1)->starts_with(typed))) {
    found = static_cast<std::uint16_t>(it - list.begin());
  }
  wipe(chars.data(), chars.size());
  return found;
}

// Word numbers that are zeroed on every way out.
struct Indexes {
  std::array<std::uint16_t, kMaxWords> values{};
  ~Indexes() { wipe(values.data(), sizeof values); }
};

}  // namespace

RecoveryWords RecoverySecret::to_words() const {
  Packed packed;
  std::copy(bytes().begin(), bytes().end(), packed.data());
  packed[length_] = checksum_byte(bytes()) & checksum_mask(length_);
  RecoveryWords words;
  words.count_ = word_count();
  for (std::size_t i = 0; i < words.count_; ++i) words.indexes_[i] = read_11(packed, i * 11);
  return words;
}

std::expected<RecoverySecret, WordsError> RecoverySecret::from_words(std::string_view text) {
  SecretBuffer<std::int32_t> cps = detail::nfkd_lower(text);
  Indexes indexes;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < cps.size()) {
    if (detail::is_white_space(cps[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < cps.size() && !detail::is_white_space(cps[i])) ++i;
    ++count;
    auto index = lookup(cps.span().subspan(start, i - start));
    if (!index) return std::unexpected(WordsError::unknown_word(count));
    if (count <= kMaxWords) indexes.values[count - 1] = *index;
  }
  if (count != 12 && count != 24) return std::unexpected(WordsError::wrong_count(count));

  Packed packed;
  for (std::size_t w = 0; w < count; ++w) write_11(packed, w * 11, indexes.values[w]);
  std::size_t length = count == 12 ? 16 : 32;
  std::span<const std::uint8_t> secret = packed.bytes().first(length);
  std::uint8_t mask = checksum_mask(length);
  if ((checksum_byte(secret) & mask) != (packed[length] & mask)) {
    return std::unexpected(WordsError::bad_checksum());
  }
  return RecoverySecret(secret);
}

}  // namespace qor_crypto::recovery
