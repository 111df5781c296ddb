/*
 * Answers the requests about this computer as a Viewer: its state, a sync at once, clearing the
 * cache, and the photos carried for the Photo home. Requests for a Viewer pass through
 * viewer_home, which gathers library, record, device and live state, and refuses any other role.
 * The two carry requests read the role themselves, because the Photo home may ask too. Requests
 * for work now only notify a wake and return before that work is done.
 */
#include "qor/state/viewer/viewer_home.hpp"

#include <optional>
#include <set>
#include <utility>

#include "qor/net/family/membership.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/roles/carry/carriers.hpp"
#include "qor/roles/carry/carry_json.hpp"
#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/state/engine/own_carriers.hpp"
#include "qor/state/engine/own_viewer.hpp"

namespace qor_state::viewer {

namespace {

using qor_record::state::Role;

ApiError no_family() { return ApiError::precondition_failed("no family yet: finish first start"); }

// The running node's record and device with this computer's role in it,
// read under the record's lock and released at once; no role when it is
// no current member.
struct OwnRole {
  qor_net::shared::SharedRecord record;
  qor_record::ids::DeviceId device;
  std::optional<Role> role;
};

// Fails with the node's own error when none runs. A device that is no current member is not an
// error here: the role is left empty and the caller decides.
std::expected<OwnRole, ApiError> own_role(const EngineState& state) {
  auto node = state.running_node();
  if (!node) return std::unexpected(node.error());
  auto record = state.record();
  const auto device = state.device();
  // Both are set with the node; a node stopping meanwhile leaves neither.
  if (!record || !device) return std::unexpected(no_family());
  // The role is copied out of the read, so no reference into the record outlives its lock.
  auto role = record->read([&](const qor_record::record::FamilyRecord& r) {
    return qor_net::family::member_role(r, *device);
  });
  return OwnRole{std::move(*record), *device, role};
}

}  // namespace

std::expected<ViewerHome, ApiError> viewer_home(const EngineState& state) {
  auto library = state.library();
  if (!library) return std::unexpected(library.error());
  auto own = own_role(state);
  if (!own) return std::unexpected(own.error());
  // An empty role also differs from viewer, so a computer that is no member gets this same
  // refusal.
  if (own->role != Role::viewer) return std::unexpected(ApiError::role_not_allowed(kNotAViewer));
  return ViewerHome{std::move(*library), std::move(own->record), own->device,
                    qor_state::online::own_viewer(state)};
}

std::expected<nlohmann::json, ApiError> viewer_state(const EngineState& state) {
  auto home = viewer_home(state);
  if (!home) return std::unexpected(home.error());
  auto kept = qor_roles::viewer_kept::Kept::load(home->library);
  if (!kept) return std::unexpected(ApiError::from(kept.error()));
  return home->live.json(home->library, *kept);
}

std::expected<void, ApiError> viewer_sync_now(const EngineState& state) {
  auto home = viewer_home(state);
  if (!home) return std::unexpected(home.error());
  home->live.wake().notify_one();
  return {};
}

std::expected<nlohmann::json, ApiError> viewer_clear_cache(const EngineState& state) {
  auto home = viewer_home(state);
  if (!home) return std::unexpected(home.error());
  auto kept = qor_roles::viewer_kept::Kept::load(home->library);
  // Stops before evicting: without a readable kept list it is unknown which photos to spare.
  if (!kept) return std::unexpected(ApiError::from(kept.error()));
  // A limit of 0 bytes asks for everything to go except the kept single photos. Ids of kept albums
  // are not passed, so album photos found in the cache go as well.
  auto report = home->library.evict_cache(0, kept->photo_hashes());
  if (!report) return std::unexpected(ApiError::from(report.error()));
  return nlohmann::json{{"bytes", report->bytes}, {"removed", report->files}};
}

std::expected<nlohmann::json, ApiError> carry_list(const EngineState& state) {
  auto library = state.library();
  if (!library) return std::unexpected(library.error());
  const auto own = own_role(state);
  if (!own) return std::unexpected(own.error());
  // The Photo home answers from its live carriers, a Viewer from its library; the two answers
  // differ in shape.
  if (own->role == Role::photo_home) return qor_state::online::own_carriers(state).json();
  if (own->role == Role::viewer) return qor_roles::carry::carry_list_json(*library);
  return std::unexpected(ApiError::role_not_allowed(kNoCarry));
}

std::expected<void, ApiError> carry_take_now(const EngineState& state) {
  const auto own = own_role(state);
  if (!own) return std::unexpected(own.error());
  // Stricter than the listing: a Viewer may list what it carries but cannot start a take.
  if (own->role != Role::photo_home) return std::unexpected(ApiError::role_not_allowed(kNoTake));
  qor_state::online::own_carriers(state).wake().notify_one();
  return {};
}

}  // namespace qor_state::viewer
