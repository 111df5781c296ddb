#pragma once
// The relative paths that arrive in replica lists and drive copy plans are
// another computer's words: nothing is placed by one before it is checked
// and cleaned here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_library::replica {

struct SafeRelPath {
  // Cleaned folder names, top first; at least one.
  std::vector<std::string> folders;
  // The cleaned file name.
  std::string file;

  bool operator==(const SafeRelPath&) const = default;
};

// None unless the path has a folder and a file name, split at "/" only,
// with no empty, "." or ".." component and no "\": and its top folder, as
// received or cleaned, is none of the library's reserved top-level names.
// Each component is cleaned as a name of at most 255 bytes ("file" when
// nothing is left).
std::optional<SafeRelPath> safe_rel_path(std::string_view rel_path);

}  // namespace qor_library::replica
