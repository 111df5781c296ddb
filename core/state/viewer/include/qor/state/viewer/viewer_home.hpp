#pragma once
// This computer as a Viewer, for the page: the gate every Viewer operation
// passes first, the Viewer's state, a round asked for now, the cache of
// opened originals cleared, and the carried photos on both sides of a
// carry (the Viewer's own list, the Photo home's carriers).
//
// Each call blocks (the family record's lock, the library's files): the
// routes run them on the blocking pool.
//
//   auto answer = viewer_state(*state);   // or 403, 412

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/viewer/live.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::viewer {

inline constexpr std::string_view kNotAViewer = "this computer is not a Viewer";
inline constexpr std::string_view kNoCarry =
    "only a Viewer carries photos and only a Photo home takes them";
inline constexpr std::string_view kNoTake = "only a Photo home takes the photos a Viewer carries";

// What a Viewer operation works on once this computer is known to be one.
struct ViewerHome {
  Library library;
  qor_net::shared::SharedRecord record;
  qor_record::ids::DeviceId device;
  qor_roles::viewer::ViewerLive live;
};

// The open library, then the running node (each else 412 "no family yet:
// finish first start"), then this computer's role, read under the record's
// lock and released at once: any role but Viewer is 403 "role_not_allowed"
// "this computer is not a Viewer".
std::expected<ViewerHome, ApiError> viewer_home(const EngineState& state);

// The Viewer state of `ViewerLive::json` with the kept list; an unreadable
// kept list is its index error.
std::expected<nlohmann::json, ApiError> viewer_state(const EngineState& state);
// Wakes the Viewer role loop: at once when it waits, else right after its
// pass; wake-ups before it waits count as one.
std::expected<void, ApiError> viewer_sync_now(const EngineState& state);
// Every cached original but the kept single photos' goes, and the previews
// made on request with them; {"bytes", "removed"} of the originals. The
// kept list is read once, without the kept-albums lock.
std::expected<nlohmann::json, ApiError> viewer_clear_cache(const EngineState& state);

// The carried photos: on the Photo home the Viewers it takes them from
// (`Carriers::json`), on a Viewer the photos it carries (`carry_list_json`);
// 412 before first start, 403 "role_not_allowed" on any other role.
std::expected<nlohmann::json, ApiError> carry_list(const EngineState& state);
// On the Photo home, wakes its carry pulls (a wake given while they pull
// counts once, right after); needs the running node only. 412 without
// one, 403 "role_not_allowed" on any other role.
std::expected<void, ApiError> carry_take_now(const EngineState& state);

}  // namespace qor_state::viewer
