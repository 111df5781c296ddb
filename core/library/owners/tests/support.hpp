/*
 * Builds short, predictable values for the tests: an identifier is one byte repeated, and a
 * triple's author is 32 equal bytes. The functions are inline, so several test files can include
 * them.
 */
#pragma once
// Identifiers and order triples for the folder owner tests.

#include <string>
#include <string_view>

#include "qor/library/owners/effective.hpp"

namespace qor_library::owners::testing {

inline PersonId person(std::uint8_t b) {
  PersonId p;
  p.bytes.fill(b);
  return p;
}
inline DeviceId device(std::uint8_t b) {
  DeviceId d;
  d.bytes.fill(b);
  return d;
}
inline SourceId source(std::uint8_t b) {
  SourceId s;
  s.bytes.fill(b);
  return s;
}
inline OrderTriple at(std::uint64_t wall, std::uint64_t counter = 0, std::uint8_t author = 0) {
  return OrderTriple{wall, counter, std::vector<std::uint8_t>(32, author)};
}

// UTF-16 code units of well-formed UTF-8.
inline std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Continuation bytes add nothing. A lead byte from 0xF0 up starts a character that needs a
    // surrogate pair, hence 2.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace qor_library::owners::testing
