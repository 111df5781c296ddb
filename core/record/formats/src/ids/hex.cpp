/*
 * Writes bytes as lowercase hex and reads them back, accepting either case and skipping
 * whitespace.
 */
#include "qor/record/formats/ids.hpp"

namespace qor_record::ids {

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool dropped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (char c : text) {
    if (dropped(c)) continue;
    const int v = nibble(c);
    if (v < 0) return std::nullopt;
    // `high` is -1 while no digit waits for its partner. For "4f" it becomes 4, then 4 << 4 | 15
    // gives 79.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // An odd number of digits is refused, while empty text decodes to no bytes.
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace qor_record::ids
