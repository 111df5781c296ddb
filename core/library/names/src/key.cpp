/*
 * Reduces names to comparison keys and looks a name up among the reserved ones. Both sides go
 * through name_key, so neither case nor composition can hide a match.
 */
#include <algorithm>
#include <array>

#include "qor/library/names/names.hpp"
#include "qor/text/case.hpp"
#include "qor/text/normalize.hpp"

namespace qor_library::names {

std::string name_key(std::string_view name) { return qor_text::case_fold(qor_text::nfc(name)); }

bool is_reserved_top(std::string_view name) {
  // Computed on the first call and then reused; the language makes this initialisation
  // thread-safe.
  static const std::array<std::string, 8> reserved_keys = [] {
    const std::array<std::string_view, 8> names{
        ".qor",     "Albums",          "$RECYCLE.BIN", "System Volume Information",
        ".Trashes", ".Spotlight-V100", ".fseventsd",   "lost+found"};
    std::array<std::string, 8> keys;
    std::ranges::transform(names, keys.begin(), [](std::string_view n) { return name_key(n); });
    return keys;
  }();
  return std::ranges::find(reserved_keys, name_key(name)) != reserved_keys.end();
}

}  // namespace qor_library::names
