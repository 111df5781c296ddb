#pragma once
// A backup drive's trash for the page: the list, and photos put back from
// it into the Mirror folder and, when the Photo home lacks them, into the
// library. Both block on the drive; the routes run them on the blocking pool.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::drives {

using qor_api::errors::ApiError;

// {"items": [...], "next_cursor": null}, newest first, never paged.
std::expected<nlohmann::json, ApiError> mirror_trash(const EngineState& state,
                                                     std::string_view drive);

// {"restored": [{"hash", "path", "photo_home", "photo_path"?}], "not_found":
// [...]} for a body {"hashes": [...]}: its text elements, the first that is
// no hash refusing the whole request before the drive is touched.
std::expected<nlohmann::json, ApiError> mirror_restore(const EngineState& state,
                                                       std::string_view drive,
                                                       const nlohmann::json& body);

}  // namespace qor_state::drives
