#pragma once
// The BIP-39 English word list, embedded at build time from
// data/bip39-english.txt. The list is sorted, so lookups are binary searches.

#include <array>
#include <cstddef>
#include <string_view>

namespace qor_bip39 {

inline constexpr std::size_t kWordCount = 2048;
// The longest word of the list.
inline constexpr std::size_t kLongestWord = 8;

extern const std::array<std::string_view, kWordCount> kEnglishWords;

}  // namespace qor_bip39
