/*
 * Decodes, checks, repairs, counts and cuts UTF-8, and encodes scalar values. The functions that
 * read text step through it with decode_at, which reports an ill-formed piece as U+FFFD with a
 * length of at least one byte, so their loops end. Sharing one decoder makes counts, cuts and
 * repaired text agree on where characters begin.
 */
#include "qor/text/utf8.hpp"

#include <cstdint>

namespace qor_text {

namespace {

bool is_continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return b >= low && b <= high;
}

}  // namespace

// pos must be below text.size(), since the lead byte is read without a check.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t available = text.size() - pos;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t need = 0;
  char32_t value = 0;
  // The second byte has a narrower range after some leads: this is what
  // rules out overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only begin overlong forms, so they end in the last branch together with lone
  // continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    // E0 9F BF would be U+07FF, which fits in two bytes; ED A0 80 would be the first surrogate,
    // U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte forms.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {replacement_character, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // The length returned covers only the bytes accepted so far, so the offending byte is read
    // again as a possible lead: E2 82 41 gives one U+FFFD of length 2, then "A".
    if (i >= available || !is_continuation(byte(i), i == 1 ? low : 0x80, i == 1 ? high : 0xBF)) {
      return {replacement_character, i};
    }
    // For E2 82 AC value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, i};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    // A U+FFFD really present in the text decodes to the same scalar as an error, so the bytes
    // themselves decide.
    if (d.scalar == replacement_character &&
        text.substr(pos, d.length) != std::string_view{"\xEF\xBF\xBD"}) {
      return false;
    }
    pos += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  // Sized before it is filled: a replaced byte grows to three, and a grown
  // buffer would leave an unwiped copy of a secret behind.
  std::size_t bytes = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    // Must count exactly what append_utf8 writes below, or the reserved size would not fit.
    bytes += utf8_length(d.scalar);
    pos += d.length;
  }
  std::string out;
  out.reserve(bytes);
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    append_utf8(out, d.scalar);
    pos += d.length;
  }
  return out;
}

std::u32string to_scalars(std::string_view text) {
  std::u32string out;
  // Each scalar takes at least one byte, so this is enough.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    out.push_back(d.scalar);
    pos += d.length;
  }
  return out;
}

std::string from_scalars(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Done first, because a surrogate would otherwise be written by the three-byte branch.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_character;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_length(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 3;  // written as U+FFFD
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::size_t utf16_length(char32_t c) { return c >= 0x10000 && c <= 0x10FFFF ? 2 : 1; }

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_at(text, pos).length;
  return n;
}

std::size_t count_utf16(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    n += utf16_length(d.scalar);
    pos += d.length;
  }
  return n;
}

std::string_view first_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) {
    pos += decode_at(text, pos).length;
  }
  return text.substr(0, pos);
}

}  // namespace qor_text
