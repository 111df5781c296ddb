/*
 * Turns an ISO 6709 position string into latitude and longitude as whole numbers of 1e-7 degree.
 * The position is cut at its sign characters, and each half goes through one exact decimal reader
 * that uses integers throughout, so no floating-point rounding enters. Whatever does not parse or
 * lies off the globe gives no value instead of a partial one.
 */
#include <cstdlib>
#include <limits>

#include "qor/media/metadata/bmff.hpp"

namespace qor_media::metadata {
namespace {

constexpr std::int64_t kE7 = 10'000'000;

// An empty view passes, which lets "+48." through with no fraction; the caller tests the whole
// part for emptiness itself.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The sign is mandatory. "+48.8577" gives whole 48 and fraction 8577, padded to 8577000, so the
// result is 488577000. Digits after the seventh are checked but then dropped, not rounded.
std::optional<std::int64_t> decimal_e7(std::string_view text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const bool negative = text[0] == '-';
  const std::string_view rest = text.substr(1);
  const std::size_t dot = rest.find('.');
  const std::string_view whole = rest.substr(0, dot);
  const std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  if (whole.empty() || !all_digits(whole) || !all_digits(frac)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : whole) {
    // Tested before the multiplication, because signed overflow would be undefined behaviour.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > std::numeric_limits<std::int64_t>::max() / kE7) return std::nullopt;
  std::int64_t fraction = 0;
  for (std::size_t i = 0; i < 7; ++i)
    fraction = fraction * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  value *= kE7;
  if (value > std::numeric_limits<std::int64_t>::max() - fraction) return std::nullopt;
  value += fraction;
  // The magnitude is at most the int64 maximum, so negating it cannot overflow.
  return negative ? -value : value;
}

// "+48.8577+002.295/" splits at index 8 and gives {488577000, 22950000}. A third signed part, the
// altitude, only marks where the longitude ends and is not checked.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_iso6709(std::string_view text) {
  const auto trimmed = [](char c) { return c == '\0' || c == ' '; };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto next_sign = [&text](std::size_t from) { return text.find_first_of("+-", from); };
  if (text.empty()) return std::nullopt;
  // The search starts at 1 to step over the latitude's own sign.
  const std::size_t lon_at = next_sign(1);
  if (lon_at == std::string_view::npos) return std::nullopt;
  const std::size_t alt_at = next_sign(lon_at + 1);
  const auto lat = decimal_e7(text.substr(0, lon_at));
  const auto lon = decimal_e7(
      text.substr(lon_at, alt_at == std::string_view::npos ? text.npos : alt_at - lon_at));
  if (!lat || !lon) return std::nullopt;
  // The limits are 90 and 180 degrees in 1e-7 units, both inclusive.
  if (std::llabs(*lat) > 900'000'000 || std::llabs(*lon) > 1'800'000'000) return std::nullopt;
  return std::pair{*lat, *lon};
}

}  // namespace qor_media::metadata
