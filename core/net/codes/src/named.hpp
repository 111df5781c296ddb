#pragma once
// Number-to-name tables of the wire vocabularies, and their display.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qor_net::codes::detail {

using NameRow = std::pair<std::uint64_t, std::string_view>;

// The name of `n` in `table`, or "other".
inline std::string_view name_in(std::span<const NameRow> table, std::uint64_t n) {
  for (const auto& [number, name] : table) {
    if (number == n) return name;
  }
  return "other";
}

// The name, a blank and the number in parentheses.
inline std::string display(std::string_view name, std::uint64_t n) {
  return fmt::format("{} ({})", name, n);
}

}  // namespace qor_net::codes::detail
