// The recovery words a restore or a key replacement brings, read into the
// family's secret. The words are joined into one phrase in a buffer that is
// zeroed when dropped; the word list's own reader splits it again at white
// space, so six strings of two words read as twelve words.
#include <span>

#include "qor/crypto/secret.hpp"
#include "qor/state/engine/family_setup.hpp"

namespace qor_state {

namespace {

using qor_crypto::recovery::RecoverySecret;
using qor_crypto::recovery::WordsError;

constexpr std::string_view kField = "recovery_words";

qor_api::errors::ApiError refused(std::string_view reason) {
  return qor_api::errors::ApiError::validation_failed(kField).with_details({{"reason", reason}});
}

}  // namespace

std::expected<RecoverySecret, qor_api::errors::ApiError> recovery_secret(
    const nlohmann::json& body) {
  if (!body.is_object()) return std::unexpected(refused("wrong_count"));
  auto it = body.find(kField);
  if (it == body.end() || !it->is_array()) return std::unexpected(refused("wrong_count"));

  std::size_t length = 0;
  for (const auto& word : *it) {
    if (!word.is_string()) return std::unexpected(refused("wrong_count"));
    length += word.get_ref<const std::string&>().size() + 1;
  }
  qor_crypto::SecretBuffer<char> phrase(length);
  bool first = true;
  for (const auto& word : *it) {
    if (!first) phrase.push_back(' ');
    first = false;
    const auto& text = word.get_ref<const std::string&>();
    phrase.append(std::span<const char>(text.data(), text.size()));
  }

  auto secret = RecoverySecret::from_words(std::string_view(phrase.data(), phrase.size()));
  if (secret) return std::move(*secret);
  switch (secret.error().kind()) {
    case WordsError::Kind::UnknownWord:
      // The reader counts words from 1; the page counts them from 0.
      return std::unexpected(qor_api::errors::ApiError::validation_failed(kField).with_details(
          {{"reason", "word_not_in_list"}, {"index", secret.error().position() - 1}}));
    case WordsError::Kind::BadChecksum: return std::unexpected(refused("checksum_failed"));
    case WordsError::Kind::WrongCount: break;
  }
  return std::unexpected(refused("wrong_count"));
}

}  // namespace qor_state
