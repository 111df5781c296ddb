/*
 * Turns a place into its line of text and back, and tests whether enough of it overlaps a monitor.
 * parse() splits the text with tokens(), reads the four numbers through decimal() and gives none
 * when a check fails. format() writes the same six fields in the same order, so a place whose
 * sides are within the limits reads back equal. No state is kept between calls.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "qor/desktop/window_state/window_state.hpp"

namespace qor_desktop::window_state {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // White space at the end leaves `start` equal to `i`, so the line feed that format() writes
    // adds no seventh token. The views point into `text`, which must outlive them.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A decimal with an optional sign ("+" always, "-" only when `negative_ok`)
// and nothing else; from_chars takes neither "+" nor leading space itself.
template <class T>
std::optional<T> decimal(std::string_view s, bool negative_ok) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    if (negative && !negative_ok) return std::nullopt;
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: for a 32-bit `T`, "-2147483648" is
    // taken while "2147483648" is refused below.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (magnitude > limit) return std::nullopt;
    return static_cast<T>(-static_cast<std::int64_t>(magnitude));
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(magnitude);
}

}  // namespace

std::optional<Place> parse(std::string_view text) {
  const auto t = tokens(text);
  if (t.size() != 6 || t[0] != "v1") return std::nullopt;
  const auto x = decimal<std::int32_t>(t[1], true);
  const auto y = decimal<std::int32_t>(t[2], true);
  const auto w = decimal<std::uint32_t>(t[3], false);
  const auto h = decimal<std::uint32_t>(t[4], false);
  if (!x || !y || !w || !h || (t[5] != "0" && t[5] != "1")) return std::nullopt;
  if (*w < kMinSide || *w > kMaxSide || *h < kMinSide || *h > kMaxSide) return std::nullopt;
  return Place{*x, *y, *w, *h, t[5] == "1"};
}

std::string format(const Place& p) {
  return fmt::format("v1 {} {} {} {} {}\n", p.x, p.y, p.width, p.height, p.maximized ? 1 : 0);
}

bool on_a_monitor(const Place& p, std::span<const Monitor> monitors) {
  // In 64 bits no sum of two 32-bit values overflows.
  const std::int64_t left = p.x, top = p.y;
  const std::int64_t right = left + p.width, bottom = top + p.height;
  return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
    const std::int64_t mr = std::int64_t{m.x} + m.width, mb = std::int64_t{m.y} + m.height;
    // Zero or negative when the two lie apart. On a monitor from 0 to 1920, a place 800 wide at x
    // 1800 overlaps by 120 and passes, while at x 1850 it overlaps by 70 and fails.
    const std::int64_t across = std::min(right, mr) - std::max(left, std::int64_t{m.x});
    const std::int64_t down = std::min(bottom, mb) - std::max(top, std::int64_t{m.y});
    return across >= 120 && down >= 60 && top + 10 >= m.y;
  });
}

}  // namespace qor_desktop::window_state
