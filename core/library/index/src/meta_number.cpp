/*
 * Turns stored text into numbers without throwing: the signed reader answers 0 for text it cannot
 * take, the unsigned one nullopt.
 */
#include <charconv>
#include <limits>

#include "qor/library/index/index.hpp"

namespace qor_library::index {

namespace {

// Only ASCII digits, at least one; from_chars alone would also take a sign.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports a value above the 64-bit range as an error, so it is refused, not wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::int64_t parse_meta_i64(std::string_view text) {
  bool negative = false;
  // Only one sign is removed; "--5" leaves "-5", which parse_digits refuses.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return *magnitude > kMax ? 0 : static_cast<std::int64_t>(*magnitude);
  if (*magnitude > kMax + 1) return 0;
  // The magnitude of the lowest value, 9223372036854775808, does not fit in int64, so it cannot be
  // cast and negated like the others.
  return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_meta_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

}  // namespace qor_library::index
