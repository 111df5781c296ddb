/*
 * Holds the role checks that more than one way of choosing a role needs, and builds the list of
 * roles this computer could take. The checks answer with a refusal of the "role" field whose
 * details name the reason; the list is worked out from the library's disk and photo totals.
 */
#include "qor/state/computers/roles.hpp"

#include "qor/roles/mirror/roles.hpp"

namespace qor_state::computers {

namespace {

ApiError role_refused(nlohmann::json details) {
  return ApiError::validation_failed("role").with_details(std::move(details));
}

}  // namespace

std::expected<Role, ApiError> parse_role(const nlohmann::json& body) {
  return qor_roles::mirror::parse_role(body);
}

std::expected<void, ApiError> check_role_fits(const RoleSuggestion& suggestion, Role chosen,
                                              std::optional<Role> proposed) {
  // The role that was proposed passes even when it does not fit by the numbers. Without a proposal
  // only the fit counts, as an empty one equals no role.
  if (proposed == chosen || suggestion.fits(chosen)) return {};
  const auto option = suggestion.option(chosen);
  return std::unexpected(role_refused(
      {{"reason", "does_not_fit"},
       {"needs_bytes", option ? nlohmann::json(option->needs_bytes) : nlohmann::json(nullptr)},
       {"free_bytes", suggestion.free_bytes}}));
}

// Only the roles that hold the family's photos are barred on FAT32, whose files end just below 4
// GiB.
std::expected<void, ApiError> check_big_files_role(Role role, bool fat32) {
  if (fat32 && (role == Role::photo_home || role == Role::mirror))
    return std::unexpected(role_refused({{"reason", "fat32_4gb_limit"}}));
  return {};
}

std::expected<nlohmann::json, ApiError> own_role_options(const RoleReads& reads) {
  auto library = reads.library();
  if (!library) return std::unexpected(library.error());
  if (auto node = reads.node(); !node) return std::unexpected(node.error());
  const auto current = reads.own_role();
  auto disk = library->disk_status();
  if (!disk) return std::unexpected(ApiError::from(disk.error()));
  auto totals = library->photo_totals();
  if (!totals) return std::unexpected(ApiError::from(totals.error()));
  auto out = role_options_json(qor_roles::computer_plan::suggest::suggest(
      disk->total, disk->free, true, totals->bytes, qor_library::qordir::DiskGuardSettings{}));
  // Null when the record gives this computer no role; the options are still listed.
  out["current"] = current ? nlohmann::json(role_word(*current)) : nlohmann::json(nullptr);
  return out;
}

}  // namespace qor_state::computers
