#pragma once
// This computer as a Mirror, for the page: its copy state with its own
// guard's pause, its trash and the restore of trash entries, and a copy
// pass started now; the family's Viewers with their contact state, read on
// any computer; and the state of this computer's own guard.
//
// Each call blocks (the family record's lock, the trash and guard files):
// the routes run them on the blocking pool. The change plan over the
// library is made afresh for each call; its files are its own concern.
//
//   auto answer = this_mirror_state(*state);   // or 403, 412

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/mirror/mirrors.hpp"
#include "qor/roles/usb/trash.hpp"
#include "qor/state/computers/roles.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::computers {

inline constexpr std::string_view kNotAMirror = "this computer is not a Mirror";

// What a Mirror operation works on once this computer is known to be one.
struct MirrorHome {
  Library library;
  qor_net::shared::SharedRecord record;
  qor_record::ids::DeviceId device;
};

// The open library and the running node (each else its 412), then this
// computer's role, read under the record's lock and released at once: any
// role but Mirror is 403 "role_not_allowed", "this computer is not a Mirror".
std::expected<MirrorHome, ApiError> mirror_home(const EngineState& state);

// The copy state object; while this computer's guard has tripped, "state"
// "paused_by_guard", "reason" "mass_change" and "guard" with the trip.
std::expected<nlohmann::json, ApiError> this_mirror_state(const EngineState& state);
// {"items": [...], "next_cursor": null}: the whole trash in its order.
std::expected<nlohmann::json, ApiError> this_mirror_trash(const EngineState& state);
// {"restored": [{"hash", "path"}], "not_found": [...]} for a body
// {"hashes": [...]}; 422 "hashes" for anything else, 500 with the text of
// the restore's own failure.
std::expected<nlohmann::json, ApiError> this_mirror_restore(const EngineState& state,
                                                            const nlohmann::json& body);
// Wakes the Mirror role loop: at once when it waits, else right after its
// round; wake-ups before it waits count as one.
std::expected<void, ApiError> this_mirror_copy_now(const EngineState& state);

// {"items": [...]}: every current member Viewer but this computer, in the
// family state's device order, with its contact state at the wall time now.
// Needs the running node (else its 412), not a role.
std::expected<nlohmann::json, ApiError> viewers_list(const EngineState& state);

// This computer's own guard: {"triggered": false} or {"triggered": true,
// "at_ms", "changed_files", "files_total", "examples"}; the removal guard on
// a Viewer, the Mirror's guard on a Mirror, none on any other computer or
// without a family. An unreadable guard file reads as a trip of zeros.
std::optional<nlohmann::json> computer_guard_state(const EngineState& state);

// Resolves this computer's own guard, true letting the changes go on, and
// answers the guard's state afterwards; none on a computer that is neither
// a Viewer nor a Mirror. Going on wakes the Mirror's loop. A guard file
// that cannot be written is 500 with its reason.
std::optional<std::expected<nlohmann::json, ApiError>> computer_guard_resolve(
    const EngineState& state, bool approve);

// One entry of a trash, a Mirror computer's or a backup drive's, as the
// page lists it.
nlohmann::json trash_item(const qor_roles::usb::trash::TrashEntry& entry);

// One Viewer as the list shows it: `name` empty without one, "online" null
// and "state" "unknown" while its contact state is not known.
nlohmann::json viewer_item(const qor_record::ids::DeviceId& device,
                           const std::optional<std::string>& name,
                           const qor_roles::mirror::SeenView& view,
                           std::optional<std::uint64_t> last_seen_ms);

// The body's "hashes" in order, each a hash text; else 422 "hashes".
std::expected<std::vector<qor_record::ids::Hash32>, ApiError> restore_hashes(
    const nlohmann::json& body);

}  // namespace qor_state::computers
