/*
 * Applies a role choice to the live join in one locked step, then passes it on to the join task
 * and the event bus. The JSON and the command sender are copied out under the lock, so what is
 * sent afterwards matches the state just stored. Each refusal returns before anything is changed.
 */
#include "qor/api/state_second_computer/join_role.hpp"

namespace qor_api::state::second_computer {

nlohmann::json JoinLive::json() const {
  return {
      {"state", state},
      {"role", chosen ? nlohmann::json(role_word(*chosen)) : nlohmann::json(nullptr)},
      {"role_options", role_options ? role_options_json(*role_options) : nlohmann::json(nullptr)}};
}

std::expected<nlohmann::json, ApiError> setup_join_role(JoinSlot& slot, events::EventBus& events,
                                                        std::int64_t now_ms,
                                                        const nlohmann::json& body) {
  auto role = parse_role(body);
  if (!role) return std::unexpected(role.error());
  nlohmann::json live_json;
  std::function<bool(JoinCommand)> commands;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.live) return std::unexpected(ApiError::not_found("no join"));
    JoinLive& live = *slot.live;
    // The file system's limit holds whatever the join's state.
    if (auto big = check_big_files_role(*role, live.fat32); !big)
      return std::unexpected(big.error());
    // The waiting state is accepted too, so a choice can be replaced: viewer first, then mirror,
    // passes here both times and the last one is kept.
    if (!live.role_options || (live.state != kChooseRole && live.state != kWaitingForPhotoHome))
      return std::unexpected(ApiError::conflict("no role to choose now"));
    if (!live.role_options->fits(*role)) {
      const auto option = live.role_options->option(*role);
      return std::unexpected(ApiError::validation_failed("role").with_details(
          {{"reason", "does_not_fit"},
           {"needs_bytes",
            option ? nlohmann::json(option->needs_bytes) : nlohmann::json(nullptr)}}));
    }
    live.chosen = *role;
    live.state = std::string(kWaitingForPhotoHome);
    live_json = live.json();
    // Copied because `slot.live` may change once the lock is released. It may be empty, and
    // calling an empty `std::function` throws, hence the test below.
    commands = live.commands;
  }
  // A join task that stopped listening has ended; its own state says so.
  if (commands) (void)commands(JoinCommand{*role});
  events.publish("setup.join", now_ms, live_json);
  return live_json;
}

}  // namespace qor_api::state::second_computer
