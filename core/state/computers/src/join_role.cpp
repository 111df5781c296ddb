/*
 * Lets a computer that is joining a family choose its role. The body is parsed first, then the
 * choice goes to the engine together with a check that judges it against the live state of the
 * join.
 */
#include "qor/state/computers/join_role.hpp"

#include "qor/state/engine/online.hpp"

namespace qor_state::computers {

std::expected<nlohmann::json, ApiError> setup_join_role(EngineState& state,
                                                        const nlohmann::json& body) {
  auto role = parse_role(body);
  if (!role) return std::unexpected(role.error());
  const Role chosen = *role;
  // The check captures the role by value and gets the join's state as an argument, so it judges
  // the state it is handed and not one read earlier here.
  auto check = [chosen](const JoinLive& live) -> std::expected<void, ApiError> {
    // The file system's limit holds whatever the join's state.
    if (auto big = check_big_files_role(chosen, live.fat32); !big) return big;
    if (!live.role_options || (live.state != kJoinChooseRole && live.state != kJoinWaiting))
      return std::unexpected(ApiError::conflict("no role to choose now"));
    // A role without an option of its own is refused with "needs_bytes" null.
    if (!live.role_options->fits(chosen)) {
      const auto option = live.role_options->option(chosen);
      return std::unexpected(ApiError::validation_failed("role").with_details(
          {{"reason", "does_not_fit"},
           {"needs_bytes",
            option ? nlohmann::json(option->needs_bytes) : nlohmann::json(nullptr)}}));
    }
    return {};
  };
  return state.join_choose_role(qor_state::online::role_byte_of(static_cast<std::uint64_t>(chosen)),
                                check);
}

}  // namespace qor_state::computers
