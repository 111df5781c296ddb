#pragma once
// The making of a new family on this computer, behind POST
// /api/v1/setup/create: this computer's device key, a new recovery secret
// kept as the pending item, then the family; the pending item is forgotten
// again when the family could not be made.

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::online {

// The new family's JSON ("family_id", "device_id", "person_id",
// "person_folder", "recovery_key"), or the first step's error.
boost::asio::awaitable<std::expected<nlohmann::json, qor_api::errors::ApiError>> create(
    std::shared_ptr<EngineState> state, std::string family_name, std::string your_name,
    std::string folder);

}  // namespace qor_state::online
