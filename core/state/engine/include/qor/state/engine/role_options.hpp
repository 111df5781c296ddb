#pragma once
// Which computer roles fit a disk, as the page sees them: the suggestion
// for a library folder and its JSON. A joining computer's live join shows
// them; the role routes of a family's computer show them too.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/library/diskguard/space.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/roles/computer_plan/suggest.hpp"

namespace qor_state {

using qor_roles::computer_plan::suggest::RoleSuggestion;

// The folder itself or its nearest ancestor that exists; "." when none
// does. Blocking: metadata reads up the path.
std::filesystem::path nearest_existing_folder(const std::filesystem::path& folder);

// The page's word for a role.
std::string_view role_word(qor_record::state::Role role);

// The suggestion for a library folder on this computer's disk, measured at
// the folder's nearest existing ancestor ("." when none exists); a source
// that fails counts as a disk of 0 bytes with 0 free. Default disk guard
// settings.
RoleSuggestion suggestion_for(const qor_library::diskguard::SpaceSource& space,
                              const std::filesystem::path& folder, bool has_library_size,
                              std::uint64_t library_bytes);

// {"free_bytes", "library_bytes", "options": [{"role", "fits", "suggested",
// "needs_bytes"}]}, the options in the order Photo home, Mirror, Viewer,
// each only when the suggestion has one.
nlohmann::json role_options_json(const RoleSuggestion& suggestion);

}  // namespace qor_state
