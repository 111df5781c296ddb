/*
 * Lets test vectors be written and compared as hex text; reading takes both letter cases, writing
 * gives lower case.
 */
#pragma once
// Hex text to bytes and back, for test vectors.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor_crypto::test {

// The digits go in pairs, so "2f" gives 2 * 16 + 15 = 47, and an odd last digit is dropped. The
// text must hold hex digits only, without spaces.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace qor_crypto::test
