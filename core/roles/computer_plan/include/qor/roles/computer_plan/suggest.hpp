#pragma once
// Which roles a computer's disk can take, and the one suggested: a Photo
// home and a Mirror hold the whole library, a Viewer keeps previews and a
// few copies (half a percent of the library); each keeps the disk guard's
// reserve free besides. Pure: the caller measures the disk and the library.

#include <cstdint>
#include <optional>
#include <vector>

#include "qor/library/qordir/settings.hpp"
#include "qor/record/family/state/state.hpp"

namespace qor_roles::computer_plan::suggest {

using qor_record::state::Role;

struct RoleOption {
  std::uint64_t needs_bytes = 0;
  Role role = Role::viewer;
  bool fits = false;
  bool operator==(const RoleOption&) const = default;
};

struct RoleSuggestion {
  // Photo home, Mirror, Viewer.
  std::vector<RoleOption> options;
  std::uint64_t free_bytes = 0;
  // 0 when no library size was given.
  std::uint64_t library_bytes = 0;
  // Mirror or Viewer, never Photo home.
  Role suggested = Role::viewer;

  // False for a role no option has.
  bool fits(Role role) const;
  std::optional<RoleOption> option(Role role) const;

  bool operator==(const RoleSuggestion&) const = default;
};

RoleSuggestion suggest(std::uint64_t total_bytes, std::uint64_t free_bytes, bool has_library_size,
                       std::uint64_t library_bytes,
                       const qor_library::qordir::DiskGuardSettings& settings);

}  // namespace qor_roles::computer_plan::suggest
