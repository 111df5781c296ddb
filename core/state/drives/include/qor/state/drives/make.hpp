#pragma once
// Making one of the offered volumes a backup drive of the Photo home: the
// drive engine makes its Mirror folder and records the drive, and the first
// copy run comes back prepared for the page's job to start.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/state/drives/runs.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::drives {

struct MadeDrive {
  std::string id;
  PendingRun first_run;
};

// The body's "kind", "drive_id", "name" and "folder"; makes never overlap.
// Blocking: it lists volumes and writes to the drive.
std::expected<MadeDrive, ApiError> mirror_make(const EngineState& state,
                                               const nlohmann::json& body);

}  // namespace qor_state::drives
