#pragma once
// The role a joining computer chooses on the page while its join waits for
// it or for the Photo home's answer. The engine state keeps the live join;
// the join's pairing reads the chosen role from its command channel.

#include <expected>

#include <nlohmann/json.hpp>

#include "qor/state/computers/roles.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::computers {

// Checks the body's role against the join folder's file system and disk,
// keeps it as the join's proposed role, sends it to the pairing and
// publishes "setup.join", the command and the event after the lock is
// released. Answers the live join's JSON.
std::expected<nlohmann::json, ApiError> setup_join_role(EngineState& state,
                                                        const nlohmann::json& body);

}  // namespace qor_state::computers
