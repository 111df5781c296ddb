/*
 * Parses the fixed-width date, offset and fraction texts found in photo and video metadata. The
 * parsers strip NUL and space padding, check the length, and then read digits at known positions;
 * a text that does not fit gives no value. The Apple date parser is built from the other three,
 * handing each its own slice of the string.
 */
#include "qor/media/metadata/parse.hpp"

namespace qor_media::metadata {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_pad(char c) { return c == '\0' || c == ' '; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_pad(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_pad(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

// The number of `len` ASCII digits at `pos`, or nothing when one is not.
std::optional<std::uint32_t> digits(std::string_view s, std::size_t pos, std::size_t len) {
  // There is no bounds check: the caller must make sure that pos + len lies within the text.
  std::uint32_t v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
  }
  return v;
}

}  // namespace

// Takes "2021:07:04 12:30:45" as well as "2021-07-04T12:30:45", but not a mix of date separators.
// Text after the first 19 characters is ignored. Leading padding is not stripped, since it would
// shift the fixed positions.
std::optional<LocalTime> parse_date_time(std::string_view text) {
  const std::string_view s = trim_end(text);
  if (s.size() < 19) return std::nullopt;
  if ((s[4] != ':' && s[4] != '-') || s[7] != s[4]) return std::nullopt;
  if ((s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The ranges are checked here, so "0000:00:00 00:00:00" passes the digit tests but fails on
  // month 0.
  return LocalTime::make(static_cast<std::int32_t>(*year), *month, *day, *hour, *minute, *second);
}

// The result is in minutes: "-03:30" gives -210. "Z", "+HH:MM" and "+HHMM" are accepted; hours
// alone, as in "+02", are not.
std::optional<std::int32_t> parse_offset(std::string_view text) {
  const std::string_view s = trim(text);
  if (s == "Z") return 0;
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  std::optional<std::uint32_t> minutes;
  if (s.size() == 6 && s[3] == ':') {
    minutes = num(s.substr(4, 2));
  } else if (s.size() == 5) {
    minutes = num(s.substr(3, 2));
  } else {
    return std::nullopt;
  }
  const auto hours = digits(s, 1, 2);
  if (!hours || !minutes || *minutes >= 60) return std::nullopt;
  const auto total = static_cast<std::int32_t>(*hours * 60 + *minutes);
  // 840 minutes is 14 hours, the limit in both directions.
  if (total > 840) return std::nullopt;
  return s[0] == '-' ? -total : total;
}

// The digits are a decimal fraction, not a count: "5" gives 500, "05" gives 50 and "1234" gives
// 123. Reading stops at the first non-digit.
std::optional<std::uint16_t> parse_subsec(std::string_view text) {
  const std::string_view s = trim(text);
  std::size_t n = 0;
  std::uint16_t ms = 0;
  while (n < s.size() && n < 3 && is_digit(s[n])) {
    ms = static_cast<std::uint16_t>(ms * 10 + (s[n] - '0'));
    ++n;
  }
  if (n == 0) return std::nullopt;
  for (std::size_t i = n; i < 3; ++i) ms = static_cast<std::uint16_t>(ms * 10);
  return ms;
}

// The offset is required. "2021-07-04T12:30:45.25+0200" gives that local time with 250 ms and an
// offset of 120.
std::optional<AppleDate> parse_apple_date(std::string_view text) {
  const std::string_view s = trim(text);
  if (s.size() < 19) return std::nullopt;
  const auto local = parse_date_time(s.substr(0, 19));
  if (!local) return std::nullopt;
  std::string_view rest = s.substr(19);
  std::uint16_t ms = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    // All fraction digits are counted, though three at most are used, so that the offset starts
    // right after them.
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n > 0) ms = parse_subsec(rest.substr(0, n)).value_or(0);
    rest.remove_prefix(n);
  }
  const auto offset = parse_offset(rest);
  if (!offset) return std::nullopt;
  return AppleDate{local->with_ms(ms), *offset};
}

std::optional<std::uint32_t> num(std::string_view text) {
  // This length test is what keeps digits within the text.
  if (text.size() != 2 && text.size() != 3) return std::nullopt;
  return digits(text, 0, text.size());
}

}  // namespace qor_media::metadata
