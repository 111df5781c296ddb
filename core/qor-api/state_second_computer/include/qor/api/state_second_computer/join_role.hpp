#pragma once
// The role a joining computer chooses on the page while its join waits for
// it or for the Photo home's answer. The join task owns the join's live
// state and reads the chosen role from its command channel.
//
// Until the join of a family lands in the engine state, its live state is
// reached through `JoinSlot`: the engine state's inner lock and the live
// join behind it, with only the fields a role choice uses.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/events/bus.hpp"
#include "qor/api/state_second_computer/roles.hpp"

namespace qor_api::state::second_computer {

inline constexpr std::string_view kChooseRole = "choose_role";
inline constexpr std::string_view kWaitingForPhotoHome = "waiting_for_photo_home";

struct JoinCommand {
  Role role = Role::viewer;
};

struct JoinLive {
  std::string state;
  std::optional<RoleSuggestion> role_options;
  bool fat32 = false;
  std::optional<Role> chosen;
  // The sending end of the join's command channel: false once the join
  // task stopped listening.
  std::function<bool(JoinCommand)> commands;

  // {"state", "role" (the chosen role's word or null), "role_options"
  // (`role_options_json` or null)}.
  nlohmann::json json() const;
};

struct JoinSlot {
  std::mutex mu;
  std::optional<JoinLive> live;
};

// Checks the body's role against the join folder's file system and disk,
// keeps it as the join's choice, sends it to the join task and publishes
// "setup.join", the command and the event after the lock is released.
// Answers the live JSON.
std::expected<nlohmann::json, ApiError> setup_join_role(JoinSlot& slot, events::EventBus& events,
                                                        std::int64_t now_ms,
                                                        const nlohmann::json& body);

}  // namespace qor_api::state::second_computer
