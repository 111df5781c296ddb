/*
 * Answers whether a mass change has stopped copying, and carries a person's decision back. Both
 * public calls let the computer's own guard answer first, and go on to the USB drives and the
 * library when it has nothing to say. guard_state looks through the recorded drives' guard files
 * and then at the library's own pause; guard_resolve settles the same sources and ends by
 * returning a fresh guard_state.
 */
#include "qor/state/drives/guard.hpp"

#include "qor/state/computers/this_mirror.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/state/drives/errors.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::drives {

namespace {

qor_roles::usb::guard::MassGuard drive_guard(const UsbHome& home, const std::string& drive) {
  return qor_roles::usb::guard::MassGuard(
      qor_roles::usb::drive_guard_file(drives_folder(home.library), drive), home.library.safe_fs());
}

}  // namespace

// Walks the recorded drives rather than the plugged ones, so a trip is still reported while its
// drive is unplugged.
std::vector<std::pair<std::string, qor_roles::usb::guard::Trip>> usb_trips(const UsbHome& home) {
  std::vector<std::pair<std::string, qor_roles::usb::guard::Trip>> out;
  for (const auto& drive : usb_recorded(home.record)) {
    const auto id = drive.id.text();
    if (auto trip = drive_guard(home, id).triggered()) out.emplace_back(id, std::move(*trip));
  }
  return out;
}

std::expected<nlohmann::json, ApiError> guard_state(const EngineState& state) {
  if (auto own = qor_state::computers::computer_guard_state(state)) return std::move(*own);
  auto home = usb_home(state);
  if (!home) return std::unexpected(home.error());

  // A drive's trip outranks the library's pause, and just the first one is shown even when several
  // drives have tripped.
  if (const auto trips = usb_trips(*home); !trips.empty()) {
    const auto& [drive, trip] = trips.front();
    return nlohmann::json{{"triggered", true},
                          {"at_ms", trip.at_ms},
                          {"changed_files", trip.changed_files},
                          {"files_total", trip.files_total},
                          {"examples", trip.examples},
                          {"mirror_id", drive}};
  }
  if (home->library.mass_change_paused()) {
    // A stop without a count to show still asks the person to decide.
    const auto trip = home->library.mass_change_trip();
    // A trip that tracked 0 files counts as no count: both numbers go out as null and examples as
    // an empty array.
    const bool counted = trip && trip->tracked > 0;
    return nlohmann::json{
        {"triggered", true},
        {"at_ms", nullptr},
        {"changed_files", counted ? nlohmann::json(trip->changed) : nlohmann::json(nullptr)},
        {"files_total", counted ? nlohmann::json(trip->tracked) : nlohmann::json(nullptr)},
        {"examples", counted ? nlohmann::json(trip->examples) : nlohmann::json::array()}};
  }
  return nlohmann::json{{"triggered", false}};
}

// With go_on false the library's pause is left as it is, so the state returned at the end can
// still say triggered.
std::expected<nlohmann::json, ApiError> guard_resolve(const EngineState& state, bool go_on) {
  if (auto own = qor_state::computers::computer_guard_resolve(state, go_on)) return std::move(*own);
  auto home = usb_home(state);
  if (!home) return std::unexpected(home.error());
  const auto now = state.config().clock->wall_ms();
  for (const auto& drive : usb_recorded(home->record)) {
    auto resolved = drive_guard(*home, drive.id.text()).resolve(now, go_on);
    // The first failure ends the loop; drives resolved before it stay resolved, and the library's
    // pause is not touched.
    if (!resolved) return std::unexpected(mirror_error(resolved.error()));
  }
  if (go_on && home->library.mass_change_paused()) {
    if (auto confirmed = home->library.confirm_mass_change(); !confirmed)
      return std::unexpected(ApiError::from(confirmed.error()));
  }
  return guard_state(state);
}

}  // namespace qor_state::drives
