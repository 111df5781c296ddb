// A restore's request body, of any bytes, read for its recovery words. Bytes
// that are no JSON are also tried as the words themselves, one string a
// line. Nothing crashes; a secret read gives back the same words, and every
// refusal is 422 with one of the three reasons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/state/engine/family_setup.hpp"

namespace {

void check(const nlohmann::json& body) {
  auto secret = qor_state::recovery_secret(body);
  if (secret) {
    if (secret->bytes().size() != 16 && secret->bytes().size() != 32) std::abort();
    const auto phrase = secret->to_words().phrase();
    auto again = qor_crypto::recovery::RecoverySecret::from_words(phrase.view());
    if (!again || !(*again == *secret)) std::abort();
    return;
  }
  const auto& e = secret.error();
  if (e.status() != 422 || e.code() != "validation_failed" || !e.details()) std::abort();
  const auto& reason = e.details()->at("reason");
  if (reason == "word_not_in_list") {
    if (!e.details()->at("index").is_number_unsigned()) std::abort();
  } else if (reason != "wrong_count" && reason != "checksum_failed") {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto body = nlohmann::json::parse(bytes, nullptr, false);
  if (!body.is_discarded()) check(body);

  nlohmann::json words = nlohmann::json::array();
  std::size_t at = 0;
  while (at <= bytes.size()) {
    const auto end = std::min(bytes.find('\n', at), bytes.size());
    words.push_back(std::string(bytes.substr(at, end - at)));
    at = end + 1;
  }
  check(nlohmann::json{{"recovery_words", std::move(words)}});
  return 0;
}
