#pragma once
// Hex text to bytes and back, for test vectors. A vector with a stray
// character or an odd digit count is a typo in the test: it throws, so the
// test fails at the vector instead of comparing against wrong bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qor_testkit {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [hex](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex: " + std::string(hex));
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex digit count: " + std::string(hex));
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Exactly N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex_array(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (bytes.size() != N)
    throw std::invalid_argument("hex of the wrong length: " + std::string(hex));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Two lower-case digits per byte.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace qor_testkit
