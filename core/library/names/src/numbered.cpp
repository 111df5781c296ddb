#include <algorithm>

#include <fmt/format.h>

#include "qor/library/names/names.hpp"

namespace qor_library::names {

namespace {

// What a limit leaves in front of the suffix, none when the suffix fills it.
std::size_t room_before_suffix(std::size_t limit, std::size_t suffix) {
  return limit > suffix ? limit - suffix : 0;
}

}  // namespace

std::string with_suffix(std::string_view name, std::uint32_t n, std::size_t utf16_limit) {
  if (n <= 1) return std::string{name};
  const std::string suffix = fmt::format(" ({})", n);
  std::string base = trim_ends(shorten(name, room_before_suffix(utf16_limit, suffix.size()),
                                       room_before_suffix(max_name_bytes, suffix.size())));
  // A cut through "(...)" would read as a broken number: drop the opened
  // group so that 'Trip (Rome' numbered 2 reads 'Trip (2)'.
  if (std::ranges::count(base, '(') > std::ranges::count(base, ')')) {
    base = trim_ends(std::string_view{base}.substr(0, base.rfind('(')));
  }
  return base + suffix;
}

std::optional<std::string> first_free(std::string_view name, std::size_t utf16_limit,
                                      const IsFree& is_free) {
  for (std::uint32_t n = 1; n <= max_number; ++n) {
    std::string candidate = with_suffix(name, n, utf16_limit);
    if (is_free(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace qor_library::names
