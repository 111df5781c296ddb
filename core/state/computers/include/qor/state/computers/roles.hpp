#pragma once
// Which computer roles fit a computer's disk, shown to the page as role
// options, and the checks of a chosen role against the disk and its file
// system. Roles are the family record's `Role`; the page sees them only as
// words ("photo_home", "mirror", "viewer").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/roles/computer_plan/suggest.hpp"
#include "qor/state/engine/role_options.hpp"

namespace qor_state::computers {

using qor_api::errors::ApiError;
using qor_library::core::Library;
using qor_record::state::Role;
using qor_roles::computer_plan::suggest::RoleOption;
using qor_roles::computer_plan::suggest::RoleSuggestion;

// The page's word for a role, the suggestion for a library folder and its
// JSON: the engine state's, which a joining computer's live join shows.
using qor_state::role_options_json;
using qor_state::role_word;
using qor_state::suggestion_for;

// The body's "role": "photo_home", "mirror" or "viewer" exactly, else the
// one 422 of every role word: "validation_failed", the field "role" out of
// range (a missing word included).
std::expected<Role, ApiError> parse_role(const nlohmann::json& body);

// The chosen role passes when it is the proposed one or when it fits; else
// 422 with "does_not_fit", "needs_bytes" (null without an option) and
// "free_bytes".
std::expected<void, ApiError> check_role_fits(const RoleSuggestion& suggestion, Role chosen,
                                              std::optional<Role> proposed);

// A Photo home or Mirror on FAT32 (no file above 4 GiB) is refused with
// 422 "fat32_4gb_limit"; a Viewer always passes.
std::expected<void, ApiError> check_big_files_role(Role role, bool fat32);

// What the role operations read of the engine.
class RoleReads {
 public:
  virtual ~RoleReads() = default;
  // The open library, else its 412.
  virtual std::expected<Library, ApiError> library() const = 0;
  // The running node, else its 412.
  virtual std::expected<void, ApiError> node() const = 0;
  // This computer's role as the family record holds it (read under the
  // record's lock, released at once); none for a computer not in it.
  virtual std::optional<Role> own_role() const = 0;
};

// This computer's role options with "current": its role's word, or null.
std::expected<nlohmann::json, ApiError> own_role_options(const RoleReads& reads);

}  // namespace qor_state::computers
