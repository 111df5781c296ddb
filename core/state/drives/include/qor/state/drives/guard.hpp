#pragma once
// The mass-change guard as the page sees one: this Mirror or Viewer
// computer's own, or on the Photo home the first tripped backup drive's,
// else the library's own stop of photo intake; and the person's answer to
// it, which goes to every trip at once. Both block on the guard files.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/roles/usb/guard.hpp"
#include "qor/state/drives/drives.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::drives {

using qor_api::errors::ApiError;

// The open trips of the recorded drives, in the record's order; a drive's
// guard file is read whether or not the drive is plugged in.
std::vector<std::pair<std::string, qor_roles::usb::guard::Trip>> usb_trips(const UsbHome& home);

// {"triggered": false} or the trip shown.
std::expected<nlohmann::json, ApiError> guard_state(const EngineState& state);

// `go_on` true lets the changes go ahead (every drive's trip approved, the
// library's stop confirmed), false keeps them paused; the guard state
// afterwards.
std::expected<nlohmann::json, ApiError> guard_resolve(const EngineState& state, bool go_on);

}  // namespace qor_state::drives
