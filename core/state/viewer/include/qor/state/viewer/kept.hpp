#pragma once
// The albums and single photos a Viewer keeps as local copies, for the
// page: the kept list read, and albums and photos kept or no longer kept.
// Every change of viewer.json runs under the Viewer's kept-albums lock,
// taken before any lock of the album list; a refused change saves nothing.
// Each call blocks: the routes run them on the blocking pool.
//
//   auto answer = viewer_keep(*state, body, true);   // keep; false: stop keeping

#include <expected>
#include <functional>

#include <nlohmann/json.hpp>

#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/state/albums/album_set.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/viewer/viewer_home.hpp"

namespace qor_state::viewer {

// {"albums": [{"copies_here", "found", "id", "name", "photos"}],
//  "cache_bytes", "cache_limit_bytes", "kept_bytes", "photos"}: the kept
// albums in id order without those following a new id, looked up in `set`
// by exact id ("found" true for every album while `set` is provisional).
std::expected<nlohmann::json, ApiError> viewer_kept_json_of(
    const Library& library, const qor_roles::viewer_kept::Kept& kept, const AlbumSet& set);

// The album list the kept albums are looked up in, read when needed.
using AlbumsOf = std::function<std::expected<SharedSet, ApiError>()>;

// The kept list as it is on disk, without the lock.
std::expected<nlohmann::json, ApiError> viewer_kept_json_with(const ViewerHome& home,
                                                              const AlbumsOf& albums);
// Keeping or no longer keeping, as `viewer_keep` below, over `albums`.
std::expected<nlohmann::json, ApiError> viewer_keep_with(const ViewerHome& home,
                                                         const nlohmann::json& body, bool keep,
                                                         const AlbumsOf& albums);

// The kept list as it is on disk, without the lock.
std::expected<nlohmann::json, ApiError> viewer_kept_json(EngineState& state);

// The body's "albums" (album ids) and "photos" (photo hash texts), each
// missing, null or an array; 422 "albums" or "photos" for anything else and
// "albums" when both are empty. Keeping resolves earlier album ids to the
// current ones (404 "no such album"), wants every photo in the index (404
// "no such photo") and at most 100,000 of each (413); stopping ignores what
// was not kept. Saves, wakes the Viewer loop and answers the kept list.
std::expected<nlohmann::json, ApiError> viewer_keep(EngineState& state, const nlohmann::json& body,
                                                    bool keep);

}  // namespace qor_state::viewer
