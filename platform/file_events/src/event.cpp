/*
 * Gives event kinds and details fixed names and joins them with the paths into one line for logs.
 */
#include "qor/file_events/event.hpp"

#include <fmt/format.h>

namespace qor_file_events {

std::string_view to_string(Kind k) {
  switch (k) {
    case Kind::access: return "access";
    case Kind::create: return "create";
    case Kind::modify: return "modify";
    case Kind::remove: return "remove";
    case Kind::other: return "other";
  }
  return "other";
}

std::string_view to_string(Detail d) {
  switch (d) {
    case Detail::none: return "none";
    case Detail::closed_after_writing: return "closed_after_writing";
    case Detail::rename: return "rename";
  }
  return "none";
}

// Parts at their default are left out: a loss of events without paths reads `other (rescan)`, and
// a removal `remove /a/x`.
std::string describe(const Event& e) {
  std::string out(to_string(e.kind));
  if (e.detail != Detail::none) out += fmt::format("/{}", to_string(e.detail));
  if (e.needs_rescan) out += " (rescan)";
  for (std::size_t i = 0; i < e.paths.size(); ++i)
    out += fmt::format("{}{}", i == 0 ? " " : " -> ", e.paths[i]);
  return out;
}

}  // namespace qor_file_events
