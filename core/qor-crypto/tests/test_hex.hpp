/*
 * Turns hex test vectors into byte vectors or fixed arrays, prints bytes as hex, and views plain
 * text as bytes for calls that take a span.
 */
#pragma once
// Hexadecimal helpers for test vectors.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor_crypto_test {

// Input must be plain hex digits, as the last branch takes whatever the first two did not. An odd
// last digit is ignored.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// The size need not match: unhex_array<4>("0102") gives 01 02 00 00, and bytes beyond N are cut.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  auto v = unhex(hex);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// This is a view and not a copy, so the text must outlive the span.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qor_crypto_test
