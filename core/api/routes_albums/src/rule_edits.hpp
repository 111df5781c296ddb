#pragma once
// The album rules as the rules screen changes them: the built-in trip rule
// saved against the version the page loaded, condition rules made, changed
// and deleted, and what proposed trip settings would do to the albums.

#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/album/rule_json/rules.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/api/secrets/random.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_albums::edits {

using errors::ApiError;

// The condition rules of the family, by id; none without a family.
std::vector<qor_album::rule_json::AdvancedRule> advanced_rules(
    const qor_state::EngineState& engine);
// {"items": the trip rule, then each condition rule}.
nlohmann::json rules_json(const qor_state::EngineState& engine);

// The trip rule's new settings, if nobody changed it since "version".
std::expected<void, ApiError> save_trip_rule(qor_state::EngineState& engine,
                                             const nlohmann::json& body);
// A new condition rule, switched on: its JSON.
std::expected<nlohmann::json, ApiError> create_rule(qor_state::EngineState& engine,
                                                    const secrets::RandomSource& random,
                                                    const nlohmann::json& body);
// The rule's conditions replaced whole, its on/off state kept: its JSON.
std::expected<nlohmann::json, ApiError> change_rule(qor_state::EngineState& engine,
                                                    std::string_view id,
                                                    const nlohmann::json& body);
std::expected<void, ApiError> delete_rule(qor_state::EngineState& engine, std::string_view id);

// The album list the proposed trip settings would make, beside today's.
// Writes nothing.
std::expected<nlohmann::json, ApiError> preview_rule(qor_state::EngineState& engine,
                                                     const nlohmann::json& body);

}  // namespace qor_api::routes_albums::edits
