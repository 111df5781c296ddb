// Kept albums following the new ID their album got on the Photo home.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/library/core/viewer.hpp"
#include "qor/roles/viewer/live.hpp"
#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/state/engine/own_viewer.hpp"
#include "qor/state/viewer/kept_plan.hpp"

namespace qor_state::viewer {

namespace {

using qor_record::ids::Hash32;
using qor_roles::viewer_kept::Kept;

using Links = std::vector<qor_library::index::AlbumLinkRow>;

// Stage one: kept albums the list lost start following the album their
// earlier id leads to, unless their copies lie wholly outside it.
std::expected<void, ApiError> start_following(const Library& library, Kept& kept,
                                              const AlbumPhotos& photos,
                                              const ::qor_album::rows::MovedIds& moved) {
  // An album that already has a follow is not lost again; stage two deals with it.
  std::vector<std::string> lost;
  for (const auto& id : kept.albums)
    if (!kept.follow.contains(id) && !photos(id)) lost.push_back(id);
  // The usual case ends here, before the library is asked for its links.
  if (lost.empty() || moved.empty()) return {};
  auto links = library.kept_links();
  if (!links) return std::unexpected(ApiError::from(links.error()));
  bool changed = false;
  for (const auto& old_id : lost) {
    const auto to = moved.find(old_id);
    if (to == moved.end()) continue;
    const auto new_photos = photos(to->second);
    // The target has to be listed itself. If it is not yet, nothing is recorded and the next call
    // tries again.
    if (!new_photos) continue;
    // One shared photo is enough. With copies of h1 and h2 and a new album of h2 and h3, the
    // follow starts; with a copy of h1 alone it does not, since the new album would take over
    // nothing. An album without copies starts in either case.
    bool has_copies = false, one_inside = false;
    for (const auto& link : *links) {
      if (link.album != old_id) continue;
      has_copies = true;
      one_inside = one_inside || new_photos->contains(link.hash);
    }
    if (has_copies && !one_inside) continue;
    if (kept.begin_follow(old_id, to->second)) {
      qor_applog::info(kKeptTarget, kFollows);
      changed = true;
    }
  }
  if (!changed) return {};
  // Saved before stage two touches the library, so a follow whose hand-over fails is still on disk
  // and can be completed by a later call.
  if (auto saved = kept.save(library); !saved)
    return std::unexpected(ApiError::from(saved.error()));
  return {};
}

// Stage two: follows whose new album is listed hand their copies over.
std::expected<std::uint64_t, ApiError> complete_following(const Library& library, Kept& kept,
                                                          const AlbumPhotos& photos) {
  if (kept.follow.empty()) return 0;
  // Read before any rename, so the check further down compares the copies as they stood under the
  // old id with the new album's photos.
  auto links = library.kept_links();
  if (!links) return std::unexpected(ApiError::from(links.error()));
  std::uint64_t completed = 0;
  // A copy is walked, because the loop stops and ends follows in `kept` as it goes.
  const auto follows = kept.follow;
  for (const auto& [old_id, new_id] : follows) {
    // The old id is back in the list, so its copies belong where they are. This is not counted as
    // completed.
    if (photos(old_id)) {
      kept.stop_follow(old_id);
      continue;
    }
    const auto new_photos = photos(new_id);
    // The follow stays in place and waits for a list that holds the new album.
    if (!new_photos) continue;
    auto renamed = library.rename_kept_album(old_id, new_id, *new_photos);
    // Leaving here skips the save below, so follows settled earlier in this loop are still on disk
    // as open and the next call meets them again.
    if (!renamed) return std::unexpected(ApiError::from(renamed.error()));
    // A hand-over that removed and dropped nothing is not logged.
    if (renamed->duplicates_removed != 0 || renamed->links_dropped != 0) {
      qor_applog::info(kKeptTarget, kHandedOver,
                       {qor_applog::num("handed", renamed->handed),
                        qor_applog::num("duplicates_removed", renamed->duplicates_removed),
                        qor_applog::num("links_dropped", renamed->links_dropped)});
    }
    // Copies of photos the new album lacks stay with the old id.
    bool left = false;
    for (const auto& link : *links)
      left = left || (link.album == old_id && !new_photos->contains(link.hash));
    // With old copies of h1 and h2 and a new album holding just h2, h1 stays behind and the follow
    // is stopped; had the new album held both, it would be ended. Both ways count as completed.
    if (left) {
      kept.stop_follow(old_id);
    } else {
      kept.end_follow(old_id);
    }
    ++completed;
  }
  if (auto saved = kept.save(library); !saved)
    return std::unexpected(ApiError::from(saved.error()));
  return completed;
}

}  // namespace

std::expected<std::uint64_t, ApiError> follow_kept_albums(
    const Library& library, const AlbumPhotos& photos, const ::qor_album::rows::MovedIds& moved) {
  // Both stages work on this one object, so a follow begun in the first can be completed in the
  // same call. The list is loaded, changed and saved here, so the caller must hold the kept-albums
  // lock.
  auto kept = Kept::load(library);
  if (!kept) return std::unexpected(ApiError::from(kept.error()));
  if (auto started = start_following(library, *kept, photos, moved); !started)
    return std::unexpected(started.error());
  return complete_following(library, *kept, photos);
}

std::expected<std::uint64_t, ApiError> viewer_follow_moved_held(const ViewerHome& home,
                                                                const AlbumSet& set) {
  // A provisional list may still lack albums, and each of those would look lost.
  if (set.arriving) return 0;
  // Compares ids exactly instead of using `set.find`, which also accepts earlier ids: with that, a
  // renamed album would never count as lost. A listed album without photos gives an empty set,
  // which is not the same as none.
  const AlbumPhotos photos = [&set](const std::string& id) -> std::optional<std::set<Hash32>> {
    for (const auto& row : set.rows) {
      if (row.id != id) continue;
      std::set<Hash32> out;
      for (const auto& [hash, estimated] : row.photos) out.insert(hash);
      return out;
    }
    return std::nullopt;
  };
  return follow_kept_albums(home.library, photos, set.moved);
}

std::expected<std::uint64_t, ApiError> viewer_follow_moved(const ViewerHome& home,
                                                           const AlbumSet& set) {
  // Held over the whole load, change and save. Code that already has the lock calls the `_held`
  // form instead of this one.
  std::lock_guard lock(home.live.viewer_lock());
  return viewer_follow_moved_held(home, set);
}

namespace {

// What a Viewer's round asks of the engine state, reached weakly: a round
// may hold this past the engine's end, and then plans nothing.
class RoundEngine final : public qor_roles::viewer::ViewerEngine {
 public:
  explicit RoundEngine(std::weak_ptr<EngineState> state) : state_(std::move(state)) {}

  void photos_arrived() override {
    if (const auto engine = state_.lock()) engine->photos_arrived();
  }
  std::expected<std::optional<KeptRound>, ApiError> viewer_kept_plan() override {
    const auto engine = state_.lock();
    if (!engine) return std::unexpected(ApiError::precondition_failed("the engine has stopped"));
    // The qualified name is needed: the member function of the same name hides the free one.
    return qor_state::viewer::viewer_kept_plan(*engine);
  }

 private:
  std::weak_ptr<EngineState> state_;
};

}  // namespace

// The callbacks hold the engine weakly, so keeping them does not keep it alive; each call looks it
// up anew.
EngineState::ViewerFollow album_watch_follow(std::weak_ptr<EngineState> state) {
  EngineState::ViewerFollow follow;
  follow.rounds = [state]() -> std::shared_ptr<qor_roles::viewer::ViewerEngine> {
    return std::make_shared<RoundEngine>(state);
  };
  follow.follow_moved = [state](const AlbumSet& set) -> std::expected<bool, ApiError> {
    const auto engine = state.lock();
    // An engine that is gone is answered as nothing moved, not as an error.
    if (!engine) return false;
    auto home = viewer_home(*engine);
    if (!home) return std::unexpected(home.error());
    auto completed = viewer_follow_moved(*home, set);
    if (!completed) return std::unexpected(completed.error());
    return *completed > 0;
  };
  // Without an engine there is no loop left to wake, and the call does nothing.
  follow.wake_loop = [state] {
    if (const auto engine = state.lock())
      qor_state::online::own_viewer(*engine).wake().notify_one();
  };
  return follow;
}

}  // namespace qor_state::viewer
