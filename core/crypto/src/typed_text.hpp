#pragma once
// Preparing typed text for matching against the word list.

#include <cstdint>
#include <string_view>

#include "qor/crypto/secret.hpp"

namespace qor_crypto::recovery::detail {

// The code points of `text` in Unicode NFKD, lower-cased. Bytes that are not
// valid UTF-8 become U+FFFD, which matches no word. Every working copy is
// zeroed.
SecretBuffer<std::int32_t> nfkd_lower(std::string_view text);

// Unicode White_Space.
bool is_white_space(std::int32_t cp) noexcept;

}  // namespace qor_crypto::recovery::detail
