/*
 * Answers questions about one code point, by binary search in sorted range tables or, for numbers,
 * from utf8proc's category, and trims UTF-8 text with the white-space test.
 */
#include "qor/text/properties.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "qor/text/utf8.hpp"
#include "unicode_tables.hpp"

namespace qor_text {

namespace detail {

bool in_ranges(std::span<const Range> ranges, char32_t c) {
  // Finds the first range that starts after c, so only the range before it can hold c. With ranges
  // 9-13 and 32-32, c = 20 stops at the second, and 20 <= 13 fails.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const Range& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

}  // namespace detail

std::string_view unicode_version() { return detail::unicode_version; }

bool is_white_space(char32_t c) { return detail::in_ranges(detail::white_space_ranges, c); }

bool is_alphabetic(char32_t c) { return detail::in_ranges(detail::alphabetic_ranges, c); }

bool is_numeric(char32_t c) {
  // Tested before the cast to a signed type, so nothing past the last code point is looked up.
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

bool is_cased(char32_t c) { return detail::in_ranges(detail::cased_ranges, c); }

bool is_case_ignorable(char32_t c) { return detail::in_ranges(detail::case_ignorable_ranges, c); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_white_space(d.scalar)) break;
    begin += d.length;
  }
  // Walk forward to find the end of the last non-white-space character:
  // UTF-8 can be read backwards, but ill-formed bytes make that ambiguous.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    pos += d.length;
    // Inner white space stays: for "a b " end becomes 1, then 3, and the last space leaves it
    // there.
    if (!is_white_space(d.scalar)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qor_text
