/*
 * Gives tests short ways to write bytes as int lists and show them as lower-case hex.
 */
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "qor/cbor/value.hpp"

namespace qor_cbor::test {

// Each int keeps only its low 8 bits, so 256 becomes 0.
inline Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline std::string hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

}  // namespace qor_cbor::test
