#pragma once
// The lower-case base32 text form (RFC 4648 alphabet in lower case, no
// padding). Decoding is strict, so every byte string has exactly one text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/record/formats/ids.hpp"

namespace qor_crypto::text {

// One codec serves the whole program (qor/record/formats/ids.hpp): identifiers and
// secrets share the text. base32_decode_into(text, out) decodes exactly
// out.size() bytes from exactly base32_length(out.size()) characters whose
// unused last bits are zero; on failure `out` is zeroed and false returned.
using qor_record::ids::base32_decode_into;
using qor_record::ids::base32_length;

inline std::string base32_encode(std::span<const std::uint8_t> bytes) {
  return qor_record::ids::base32(bytes);
}

// Exactly N bytes from a base32 text, or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> base32_decode_exact(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (!base32_decode_into(text, out)) return std::nullopt;
  return out;
}

// Exactly 16 bytes from exactly 26 characters, or nothing.
inline std::optional<std::array<std::uint8_t, 16>> base32_decode(std::string_view text) {
  return base32_decode_exact<16>(text);
}

}  // namespace qor_crypto::text
