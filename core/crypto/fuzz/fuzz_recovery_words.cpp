// libFuzzer target: any typed text is read without harm, and words that are
// accepted stand for a secret whose own words read back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/crypto/recovery.hpp"

using qor_crypto::recovery::RecoverySecret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto secret = RecoverySecret::from_words(text);
  if (!secret) return 0;
  auto back = RecoverySecret::from_words(secret->to_words().phrase().view());
  if (!back || !(*back == *secret)) std::abort();
  return 0;
}
