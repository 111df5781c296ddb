#pragma once
// A family code written the way a phone shows one, for the tests here and
// those of the restore request.

#include <cstdint>
#include <string>
#include <string_view>

#include "qor/family_code/family_code.hpp"

namespace qor_family_code::testing {

inline constexpr std::string_view alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// Six groups of five symbols; `low_bits` fill the four bits after the
// check sum, which a reader must find zero.
inline std::string write_code(const qor_record::ids::FamilyId& id, std::uint32_t low_bits = 0) {
  std::string symbols;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : id.bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      symbols += alphabet[(acc >> bits) & 31];
    }
  }
  symbols += alphabet[(acc << (5 - bits)) & 31];
  const std::uint32_t check = (std::uint32_t{crc16(id.bytes)} << 4) | (low_bits & 0xF);
  for (int s = 3; s >= 0; --s) symbols += alphabet[(check >> (5 * s)) & 31];
  std::string out;
  for (std::size_t i = 0; i < symbols.size(); i += 5) {
    if (i) out += '-';
    out += symbols.substr(i, 5);
  }
  return out;
}

}  // namespace qor_family_code::testing
