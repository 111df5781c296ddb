/*
 * Serves the page's requests about this computer as a Mirror and about its own guard. Each call
 * starts by gathering the library, record, device and role in one place; the Mirror calls then
 * insist on the Mirror role, while the guard calls choose the guard by role. The change plan made
 * from the library does the work on trash and guard, and the engine's shared mirror object
 * supplies the copy state and the wake-up of the role loop.
 */
#include "qor/state/computers/this_mirror.hpp"

#include <utility>

#include "qor/net/family/membership.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/roles/computer_plan/changes.hpp"
#include "qor/roles/mirror/roles.hpp"
#include "qor/roles/viewer_kept/plan.hpp"
#include "qor/state/engine/own_mirrors.hpp"

namespace qor_state::computers {

namespace {

using qor_roles::computer_plan::changes::ComputerMirror;
using qor_roles::usb::guard::Trip;

// This computer's family parts and its role, read under the record's lock
// and released at once; none for a computer that is no current member.
struct Own {
  // Filled for any role; only mirror_home vouches that it belongs to a Mirror.
  MirrorHome home;
  std::optional<Role> role;
};

// The library is checked before the node, so with both missing the caller gets the library's
// error. A missing role is no error here: each caller decides what that means.
std::expected<Own, ApiError> own(const EngineState& state) {
  auto library = state.library();
  if (!library) return std::unexpected(library.error());
  auto node = state.running_node();
  if (!node) return std::unexpected(node.error());
  auto record = state.record();
  const auto device = state.device();
  // Set with the node; a node stopping meanwhile leaves neither.
  if (!record || !device)
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  const auto role = record->read([&](const qor_record::record::FamilyRecord& r) {
    return qor_net::family::member_role(r, *device);
  });
  return Own{{std::move(*library), std::move(*record), *device}, role};
}

ComputerMirror plan_of(const EngineState& state, const MirrorHome& home) {
  return ComputerMirror::make(home.library, state.config().clock);
}

// Used bare inside the copy state, and with "triggered" added where the guard is the whole answer.
nlohmann::json trip_json(const Trip& trip) {
  return {{"at_ms", trip.at_ms},
          {"changed_files", trip.changed_files},
          {"files_total", trip.files_total},
          {"examples", trip.examples}};
}

nlohmann::json guard_json(const std::optional<Trip>& trip) {
  if (!trip) return {{"triggered", false}};
  auto out = trip_json(*trip);
  out["triggered"] = true;
  return out;
}

}  // namespace

std::expected<MirrorHome, ApiError> mirror_home(const EngineState& state) {
  auto found = own(state);
  if (!found) return std::unexpected(found.error());
  // An empty role differs from Mirror too, so a computer that is no current member gets the same
  // refusal.
  if (found->role != Role::mirror) return std::unexpected(ApiError::role_not_allowed(kNotAMirror));
  return std::move(found->home);
}

std::expected<nlohmann::json, ApiError> this_mirror_state(const EngineState& state) {
  auto home = mirror_home(state);
  if (!home) return std::unexpected(home.error());
  // Taken from the family record, that is, what was last recorded for this device, and merged with
  // the live state below.
  const auto status = qor_roles::mirror::recorded_status(home->record, home->device);
  const auto plan = plan_of(state, *home);
  auto out = qor_state::online::own_mirrors(state).json(home->library, plan.trash_count(), status);
  // The guard pauses the copy whatever the last pass said.
  if (const auto trip = plan.guard_trip()) {
    // Overwrites the state and reason that the copy object has just filled in, so this has to come
    // after it.
    out["state"] = "paused_by_guard";
    out["reason"] = "mass_change";
    out["guard"] = trip_json(*trip);
  }
  return out;
}

std::expected<nlohmann::json, ApiError> this_mirror_trash(const EngineState& state) {
  auto home = mirror_home(state);
  if (!home) return std::unexpected(home.error());
  auto items = nlohmann::json::array();
  for (const auto& e : plan_of(state, *home).trash_list()) items.push_back(trash_item(e));
  // The whole trash comes in one answer.
  return nlohmann::json{{"items", std::move(items)}, {"next_cursor", nullptr}};
}

// The first bad element refuses the whole body, so a caller never acts on part of a list. An empty
// array is valid and gives an empty list; duplicates are kept.
std::expected<std::vector<qor_record::ids::Hash32>, ApiError> restore_hashes(
    const nlohmann::json& body) {
  const auto refused = [] { return std::unexpected(ApiError::validation_failed("hashes")); };
  if (!body.is_object()) return refused();
  const auto it = body.find("hashes");
  if (it == body.end() || !it->is_array()) return refused();
  std::vector<qor_record::ids::Hash32> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    if (!element.is_string()) return refused();
    auto hash = qor_record::ids::Hash32::from_str(element.get_ref<const std::string&>());
    if (!hash) return refused();
    out.push_back(*hash);
  }
  return out;
}

std::expected<nlohmann::json, ApiError> this_mirror_restore(const EngineState& state,
                                                            const nlohmann::json& body) {
  // The role is checked before the body, so a computer that is no Mirror answers with the role
  // refusal even for a malformed body.
  auto home = mirror_home(state);
  if (!home) return std::unexpected(home.error());
  auto hashes = restore_hashes(body);
  if (!hashes) return std::unexpected(hashes.error());
  // Hashes without a trash entry are no failure: they come back in the report, and the answer
  // lists them beside the restored ones.
  auto report = plan_of(state, *home).restore(*hashes);
  if (!report) return std::unexpected(ApiError::internal(report.error().message()));
  auto restored = nlohmann::json::array();
  for (const auto& r : report->restored)
    restored.push_back(nlohmann::json{{"hash", r.hash.text()}, {"path", r.path}});
  auto not_found = nlohmann::json::array();
  for (const auto& h : report->not_found) not_found.push_back(h.text());
  return nlohmann::json{{"restored", std::move(restored)}, {"not_found", std::move(not_found)}};
}

std::expected<void, ApiError> this_mirror_copy_now(const EngineState& state) {
  auto home = mirror_home(state);
  if (!home) return std::unexpected(home.error());
  qor_state::online::own_mirrors(state).wake().notify_one();
  return {};
}

// No library, no running node or no family all read as none here, not as an error, since such a
// computer has no guard to show.
std::optional<nlohmann::json> computer_guard_state(const EngineState& state) {
  auto found = own(state);
  if (!found) return std::nullopt;
  // A Viewer's guard is opened on the library directly; the Mirror's is reached through the change
  // plan.
  if (found->role == Role::viewer)
    return guard_json(qor_roles::viewer_kept::removal_guard(found->home.library).triggered());
  if (found->role == Role::mirror) return guard_json(plan_of(state, found->home).guard_trip());
  return std::nullopt;
}

}  // namespace qor_state::computers

namespace qor_state::computers {

// "why" has two values: an entry whose file was changed was replaced by a new version, any other
// was removed in the app.
nlohmann::json trash_item(const qor_roles::usb::trash::TrashEntry& entry) {
  return {{"hash", entry.hash.text()},
          {"path", entry.path},
          {"moved_ms", entry.moved_ms},
          {"delete_after_ms", entry.delete_after_ms},
          {"why", entry.changed ? "replaced_by_new_version" : "removed_in_app"},
          {"size_bytes", entry.size_bytes}};
}

// The two layers differ in meaning: an empty optional says that this computer has no guard, an
// error inside it says that the guard could not be resolved.
std::optional<std::expected<nlohmann::json, ApiError>> computer_guard_resolve(
    const EngineState& state, bool approve) {
  auto found = own(state);
  if (!found) return std::nullopt;
  // Only a starting value; both branches that go on replace it.
  std::expected<bool, qor_roles::usb::MirrorError> resolved = false;
  if (found->role == Role::viewer) {
    // The Viewer's loop reads the guard again at its next round.
    resolved = qor_roles::viewer_kept::removal_guard(found->home.library)
                   .resolve(state.config().clock->wall_ms(), approve);
  } else if (found->role == Role::mirror) {
    resolved = plan_of(state, found->home).resolve_guard(approve);
    // Woken only after the guard was resolved with approval, so the loop does not start a round on
    // a guard that still stands.
    if (resolved && approve) qor_state::online::own_mirrors(state).wake().notify_one();
  } else {
    return std::nullopt;
  }
  if (!resolved) return std::unexpected(ApiError::internal(resolved.error().message()));
  // The state is read again instead of derived from the result, so the answer shows what the guard
  // says now. If the computer has lost its role or node in between, that read gives none and the
  // answer falls back to not triggered.
  return computer_guard_state(state).value_or(nlohmann::json{{"triggered", false}});
}

}  // namespace qor_state::computers
