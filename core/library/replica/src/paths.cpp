/*
 * Splits a path into views, checks every part as received, then cleans the parts and separates the
 * file name from the folders. One bad part refuses the whole path.
 */
#include "qor/library/replica/paths.hpp"

#include "qor/library/names/names.hpp"

namespace qor_library::replica {

std::optional<SafeRelPath> safe_rel_path(std::string_view rel_path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    // An ending slash yields an empty last part: "Alice/" splits into "Alice" and "", which is
    // refused below.
    const std::size_t slash = rel_path.find('/', start);
    parts.push_back(rel_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  for (const std::string_view part : parts) {
    // This must precede cleaning, which would turn an empty part into "file".
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos)
      return std::nullopt;
  }

  std::vector<std::string> cleaned;
  cleaned.reserve(parts.size());
  for (const std::string_view part : parts) {
    cleaned.push_back(qor_library::names::clean(part, qor_library::names::max_name_bytes, "file"));
  }
  if (qor_library::names::is_reserved_top(parts.front()) ||
      qor_library::names::is_reserved_top(cleaned.front()))
    return std::nullopt;

  SafeRelPath out;
  out.file = std::move(cleaned.back());
  cleaned.pop_back();
  out.folders = std::move(cleaned);
  return out;
}

}  // namespace qor_library::replica
