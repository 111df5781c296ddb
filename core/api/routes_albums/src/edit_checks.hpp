#pragma once
// What every album, place and trip edit of the engine's host asks first,
// and the check after its append.

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qor/api/errors/api_error.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/state/engine/camera.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_albums::edits {

using errors::ApiError;

// The family record to change, asked before anything of the request is
// read: a Mirror or a computer without a family hears that first.
std::expected<qor_state::camera::NodeFamily, ApiError> editable(
    const qor_state::EngineState& engine);

// 409 when the fold did not take one of the entries just appended: the
// record holds them, but they change nothing, so the edit must not read as
// saved.
std::optional<ApiError> fold_refusal(const qor_state::camera::NodeFamily& family,
                                     std::span<const qor_record::entry::Entry> appended);

// Appends the entries together, signed by this device: the record's refusal,
// or the fold's, is the answer.
std::expected<std::vector<qor_record::entry::Entry>, ApiError> append_checked(
    const qor_state::EngineState& engine, const qor_state::camera::NodeFamily& family,
    std::vector<qor_record::body::Item> items);

}  // namespace qor_api::routes_albums::edits
