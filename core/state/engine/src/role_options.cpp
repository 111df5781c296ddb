/*
 * Works out which roles this computer could take and turns the answer into JSON. The space is
 * measured on the nearest folder that exists, since the chosen one may not have been made yet. The
 * rules for fit and suggestion sit in the `suggest` call; the code here feeds it and writes its
 * result out.
 */
#include "qor/state/engine/role_options.hpp"

#include <system_error>

#include "qor/library/qordir/settings.hpp"
#include "qor/record/family/rules/membership.hpp"

namespace qor_state {

namespace {

namespace fs = std::filesystem;
using qor_record::state::Role;

constexpr Role kComputerRoles[] = {Role::photo_home, Role::mirror, Role::viewer};

}  // namespace

fs::path nearest_existing_folder(const fs::path& folder) {
  // With the error code a failed look does not throw; it counts as not existing, and the walk goes
  // up. With only `/mnt` present, `/mnt/a/b` gives `/mnt`.
  std::error_code ec;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) return p;
    // A root is its own parent, so without this check the loop would never end.
    if (p == p.parent_path()) break;
  }
  return ".";
}

std::string_view role_word(Role role) {
  return qor_record::rules::membership::role_name(static_cast<std::uint64_t>(role)).value_or("");
}

RoleSuggestion suggestion_for(const qor_library::diskguard::SpaceSource& space,
                              const fs::path& folder, bool has_library_size,
                              std::uint64_t library_bytes) {
  // Both stay 0 when the space cannot be read.
  std::uint64_t total = 0, free = 0;
  if (auto s = space.space(nearest_existing_folder(folder))) {
    total = s->total;
    free = s->available;
  }
  return qor_roles::computer_plan::suggest::suggest(total, free, has_library_size, library_bytes,
                                                    qor_library::qordir::DiskGuardSettings{});
}

nlohmann::json role_options_json(const RoleSuggestion& suggestion) {
  auto options = nlohmann::json::array();
  for (Role r : kComputerRoles) {
    const auto o = suggestion.option(r);
    // A role without an option is left out of the list.
    if (!o) continue;
    options.push_back({{"role", role_word(r)},
                       {"fits", o->fits},
                       {"suggested", suggestion.suggested == r},
                       {"needs_bytes", o->needs_bytes}});
  }
  return {{"free_bytes", suggestion.free_bytes},
          {"library_bytes", suggestion.library_bytes},
          {"options", std::move(options)}};
}

}  // namespace qor_state
