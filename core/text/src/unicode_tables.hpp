#pragma once

// Property tables generated from the Unicode character database by
// tools/gen_tables.py; only what utf8proc does not expose.

#include <cstdint>
#include <span>
#include <string_view>

namespace qor_text::detail {

// Inclusive code point range; each table is sorted and its ranges neither
// overlap nor touch.
struct Range {
  char32_t first;
  char32_t last;
};

// An unconditional full lower-case mapping of one character to up to three.
struct SpecialLower {
  char32_t from;
  char32_t to[3];
  std::uint8_t length;
};

extern const std::span<const Range> white_space_ranges;
extern const std::span<const Range> alphabetic_ranges;
extern const std::span<const Range> cased_ranges;
extern const std::span<const Range> case_ignorable_ranges;
extern const std::span<const SpecialLower> special_lower;  // sorted by `from`
extern const std::string_view unicode_version;

bool in_ranges(std::span<const Range> ranges, char32_t c);

}  // namespace qor_text::detail
