#pragma once
// What the Viewer's round does with the kept albums: the copies to fetch
// and place and the copies no longer wanted, planned under the kept-albums
// lock; and kept albums following the new ID an album got, with the copies
// already here handed over to it. Each call blocks on the library: run on
// the blocking pool.
//
//   auto plan = viewer_kept_plan(*state);   // none: nothing kept, no copies

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor/roles/viewer_kept/plan.hpp"
#include "qor/state/albums/album_set.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/viewer/kept.hpp"
#include "qor/state/viewer/viewer_home.hpp"

namespace qor_state::viewer {

inline constexpr std::string_view kKeptTarget = "qor_api::state::viewer";
inline constexpr std::string_view kFollows = "a kept album follows its new ID";
inline constexpr std::string_view kHandedOver = "a kept album's copies went to the album it became";

using qor_roles::viewer_kept::KeptRound;

// The photos of the album with exactly this id; none when the list holds
// no such album.
using AlbumPhotos =
    std::function<std::optional<std::set<qor_record::ids::Hash32>>(const std::string& id)>;

// Two stages over the kept list of `library`: a kept album the list lost,
// whose earlier id leads to a listed album holding its copies (or it has
// none), starts following that album; a follow whose old album is listed
// again stops; one whose new album is listed hands the copies over and
// ends (or stops when copies stay behind). The follows completed.
std::expected<std::uint64_t, ApiError> follow_kept_albums(const Library& library,
                                                          const AlbumPhotos& photos,
                                                          const ::qor_album::rows::MovedIds& moved);

// `follow_kept_albums` over the set, with the kept-albums lock already
// held; 0 while the set is provisional.
std::expected<std::uint64_t, ApiError> viewer_follow_moved_held(const ViewerHome& home,
                                                                const AlbumSet& set);
// The same, taking the lock.
std::expected<std::uint64_t, ApiError> viewer_follow_moved(const ViewerHome& home,
                                                           const AlbumSet& set);

// What the album watch calls when an album list maps earlier ids: the
// follows of this computer's kept albums (an error on any computer but a
// Viewer, which the watch drops), and the wake of the Viewer loop; and
// what the Viewer's rounds ask of the engine: its photos arrived and the
// kept albums' plan.
EngineState::ViewerFollow album_watch_follow(std::weak_ptr<EngineState> state);

// The kept round's plan: none when nothing is kept and no kept copy lies
// here. The album list is read before the lock and again under it, after
// the follows were brought up to date.
std::expected<std::optional<KeptRound>, ApiError> viewer_kept_plan_with(const ViewerHome& home,
                                                                        const AlbumsOf& albums);
// Over the engine's album list.
std::expected<std::optional<KeptRound>, ApiError> viewer_kept_plan(EngineState& state);

}  // namespace qor_state::viewer
