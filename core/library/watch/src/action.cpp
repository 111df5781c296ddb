/*
 * Puts rescan reasons and actions into short text, such as "Rescan Wake" or "Scan [Anna, Ben]".
 */
#include "qor/library/watch/action.hpp"

#include <fmt/format.h>

namespace qor_library::watch {

std::string_view to_string(RescanReason r) {
  switch (r) {
    case RescanReason::First: return "First";
    case RescanReason::Wake: return "Wake";
    case RescanReason::Requested: return "Requested";
    case RescanReason::Periodic: return "Periodic";
  }
  return "unknown";
}

std::string describe(const Action& a) {
  if (const auto* s = std::get_if<Scan>(&a)) {
    std::string out = "Scan [";
    for (std::size_t i = 0; i < s->paths.size(); ++i) {
      if (i > 0) out += ", ";
      out += s->paths[i].native();
    }
    return out + "]";
  }
  if (const auto* r = std::get_if<Rescan>(&a))
    return fmt::format("Rescan {}", to_string(r->reason));
  if (std::holds_alternative<HiddenFolderGone>(a)) return "HiddenFolderGone";
  // Whatever the three checks above did not match is taken for RetryRenames, so a new kind of
  // action needs its own branch before this line.
  return "RetryRenames";
}

}  // namespace qor_library::watch
