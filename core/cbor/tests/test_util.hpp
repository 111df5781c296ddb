/*
 * Lets tests build byte strings from plain integers and show bytes as hexadecimal.
 */
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "qor/cbor/value.hpp"
#include "qor/testkit/hex.hpp"

namespace qor_cbor::test {

inline Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  // The cast keeps the low eight bits, so 256 would become 0.
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline std::string hex(const Bytes& b) { return qor_testkit::to_hex(b); }

}  // namespace qor_cbor::test
