#pragma once
// What every album, place and trip edit of the engine's host asks first,
// and the check after its append.

#include <expected>
#include <optional>
#include <span>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/state/camera.hpp"
#include "qor/api/state/engine_state.hpp"
#include "qor/log/entry.hpp"

namespace qor_api::album_routes::edits {

using errors::ApiError;

// The family record to change, asked before anything of the request is
// read: a Mirror or a computer without a family hears that first.
std::expected<state::camera::NodeFamily, ApiError> editable(const state::EngineState& engine);

// 409 when the fold did not take one of the entries just appended: the
// record holds them, but they change nothing, so the edit must not read as
// saved.
std::optional<ApiError> fold_refusal(const state::camera::NodeFamily& family,
                                     std::span<const qor_log::entry::Entry> appended);

}  // namespace qor_api::album_routes::edits
