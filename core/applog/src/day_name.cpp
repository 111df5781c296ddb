/*
 * Maps log file names to day numbers and back, relying on the civil date helpers for the calendar.
 * Reading is looser than writing: "qor-2025-3-+5.log" gives the same day as the padded
 * "qor-2025-03-05.log", so a parsed day need not format back to the name it came from.
 */
#include <charconv>

#include <fmt/format.h>

#include "qor/applog/files.hpp"
#include "qor/applog/line.hpp"

namespace qor_applog {

namespace {

// A decimal integer with an optional leading "+".
std::optional<std::int64_t> parse_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiply, so v stays at or below 10,000,009 and a long run of digits
    // cannot overflow.
    if (v > 1'000'000) return std::nullopt;  // far beyond every valid part
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<DayOfName> day_of_name(std::string_view name) {
  constexpr std::string_view kPrefix = "qor-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  bool current;
  // Tested first because such a name also ends in ".log"; the leftover ".1" would then fail as a
  // digit.
  if (name.ends_with(".1.log")) {
    current = false;
    name.remove_suffix(6);
  } else if (name.ends_with(".log")) {
    current = true;
    name.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  std::optional<std::int64_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dash = name.find('-');
    if (i < 2 && dash == std::string_view::npos) return std::nullopt;
    if (i == 2 && dash != std::string_view::npos) return std::nullopt;
    parts[i] = parse_part(name.substr(0, dash));
    if (!parts[i]) return std::nullopt;
    name = i < 2 ? name.substr(dash + 1) : std::string_view{};
  }
  const std::int64_t y = *parts[0], m = *parts[1], d = *parts[2];
  if (y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::int64_t first = days_from_civil(y, static_cast<unsigned>(m), 1);
  // Days past a short month's end roll over: 2025-02-30 becomes March 2.
  return DayOfName{first + d - 1, current};
}

std::string log_file_name(std::int64_t day, bool current) {
  const CivilDate date = civil_from_days(day);
  return fmt::format("qor-{:04}-{:02}-{:02}{}", date.year, date.month, date.day,
                     current ? ".log" : ".1.log");
}

}  // namespace qor_applog
