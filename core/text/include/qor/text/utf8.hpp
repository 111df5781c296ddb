#pragma once

// UTF-8 decoding, encoding and length counts.
//
// Every function here accepts any byte string. A byte sequence that is not
// well-formed UTF-8 reads as U+FFFD, one replacement per maximal ill-formed
// subpart (the Unicode Standard's recommended practice, also what browsers
// do), so that every device turns the same bad bytes into the same text.

#include <cstddef>
#include <string>
#include <string_view>

namespace qor_text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One scalar value read from UTF-8 and the number of bytes it took (at
// least 1 unless the text is exhausted).
struct Decoded {
  char32_t scalar;
  std::size_t length;
};

// Reads the scalar value starting at byte `pos` (pos < text.size()).
Decoded decode_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

std::u32string to_scalars(std::string_view text);
std::string from_scalars(std::u32string_view scalars);
void append_utf8(std::string& out, char32_t scalar);

// Sizes of one scalar value in each encoding.
std::size_t utf8_length(char32_t scalar);
std::size_t utf16_length(char32_t scalar);

// Length of the text in Unicode scalar values.
std::size_t count_scalars(std::string_view text);
// Length of the text in UTF-16 code units (two for a character outside the
// Basic Multilingual Plane).
std::size_t count_utf16(std::string_view text);

// The longest prefix of at most `max_scalars` scalar values.
std::string_view first_scalars(std::string_view text, std::size_t max_scalars);

}  // namespace qor_text
