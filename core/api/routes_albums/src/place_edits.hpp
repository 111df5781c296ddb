#pragma once
// Places and trip marks given by hand from the no-place screen: each an
// edit of the family record through the engine's album host.

#include <expected>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_albums::edits {

using errors::ApiError;

// The photos of "hashes" take an album's place, a point or no hand place:
// one location estimate per 1,000 photos, appended together. Answers
// {"assigned": the number of hashes in the request}.
std::expected<nlohmann::json, ApiError> assign_place(qor_state::EngineState& engine,
                                                     const nlohmann::json& body);

// Whether a person was on a trip album: a trip mark over the album's span,
// and the person's overlapping marks of the other value turned over.
// Answers {"placed": how many of the person's photos left the no-place
// groups}.
std::expected<nlohmann::json, ApiError> on_this_trip(qor_state::EngineState& engine,
                                                     const nlohmann::json& body);

}  // namespace qor_api::routes_albums::edits
