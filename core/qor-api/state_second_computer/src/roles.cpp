/*
 * Works out which roles a computer's disk can hold, turns that into JSON for the page and checks a
 * chosen role against it. The sizes come either from a folder's file system, before a library
 * exists there, or from the open library's own disk status and totals. Both ways end in the same
 * `suggest` call with default guard settings, so they are judged by the same limits.
 */
#include "qor/api/state_second_computer/roles.hpp"

#include <system_error>

#include "qor/api/computer_mirror/roles.hpp"
#include "qor/log/rules/membership.hpp"

namespace qor_api::state::second_computer {

namespace fs = std::filesystem;

namespace {

// Also the order of the options in the JSON.
constexpr Role kComputerRoles[] = {Role::photo_home, Role::mirror, Role::viewer};

ApiError role_refused(nlohmann::json details) {
  return ApiError::validation_failed("role").with_details(std::move(details));
}

// The folder itself or its nearest ancestor that exists.
fs::path nearest_existing(const fs::path& folder) {
  // With only /data present, /data/new/photos gives /data. An error from `exists` counts as
  // missing. A root is its own parent, which would loop forever without the break; a relative path
  // runs out to empty and gives ".".
  std::error_code ec;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) return p;
    if (p == p.parent_path()) break;
  }
  return ".";
}

}  // namespace

std::string_view role_word(Role role) {
  return qor_log::rules::membership::role_name(static_cast<std::uint64_t>(role)).value_or("");
}

std::expected<Role, ApiError> parse_role(const nlohmann::json& body) {
  return computer_mirror::parse_role(body);
}

RoleSuggestion suggestion_for(const qor_index::guard::SpaceSource& space, const fs::path& folder,
                              bool has_library_size, std::uint64_t library_bytes) {
  // If the space cannot be read, both stay 0 and the suggestion is made for a disk without room;
  // no error is returned.
  std::uint64_t total = 0, free = 0;
  if (auto s = space.space(nearest_existing(folder))) {
    total = s->total;
    free = s->available;
  }
  return qor_roles::computer::suggest::suggest(total, free, has_library_size, library_bytes,
                                               qor_index::qordir::DiskGuardSettings{});
}

std::expected<void, ApiError> check_role_fits(const RoleSuggestion& suggestion, Role chosen,
                                              std::optional<Role> proposed) {
  // The proposed role passes even when it does not fit. An empty `proposed` equals no role, so
  // then only the fit counts.
  if (proposed == chosen || suggestion.fits(chosen)) return {};
  const auto option = suggestion.option(chosen);
  return std::unexpected(role_refused(
      {{"reason", "does_not_fit"},
       {"needs_bytes", option ? nlohmann::json(option->needs_bytes) : nlohmann::json(nullptr)},
       {"free_bytes", suggestion.free_bytes}}));
}

std::expected<void, ApiError> check_big_files_role(Role role, bool fat32) {
  // Viewer passes on FAT32; the two roles refused here are stopped however much space is free.
  if (fat32 && (role == Role::photo_home || role == Role::mirror))
    return std::unexpected(role_refused({{"reason", "fat32_4gb_limit"}}));
  return {};
}

nlohmann::json role_options_json(const RoleSuggestion& suggestion) {
  auto options = nlohmann::json::array();
  for (Role r : kComputerRoles) {
    const auto o = suggestion.option(r);
    // A role the suggestion has no option for is left out, so the list can be shorter than
    // `kComputerRoles`.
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

std::expected<nlohmann::json, ApiError> own_role_options(const RoleReads& reads) {
  auto library = reads.library();
  if (!library) return std::unexpected(library.error());
  if (auto node = reads.node(); !node) return std::unexpected(node.error());
  // No role is not a failure: it ends as a null "current" beside the options.
  const auto current = reads.own_role();
  auto disk = library->disk_status();
  if (!disk) return std::unexpected(ApiError::from(disk.error()));
  auto totals = library->photo_totals();
  if (!totals) return std::unexpected(ApiError::from(totals.error()));
  auto out = role_options_json(qor_roles::computer::suggest::suggest(
      disk->total, disk->free, true, totals->bytes, qor_index::qordir::DiskGuardSettings{}));
  out["current"] = current ? nlohmann::json(role_word(*current)) : nlohmann::json(nullptr);
  return out;
}

}  // namespace qor_api::state::second_computer
