// The kept round's plan: the kept albums the album list still holds, each
// with its folder under "Albums", made into the copies to fetch and the
// copies no longer wanted.

#include <map>
#include <mutex>
#include <utility>

#include "qor/album/folders/layout.hpp"
#include "qor/library/names/names.hpp"
#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/roles/viewer_kept/library_copies.hpp"
#include "qor/state/viewer/kept_plan.hpp"

namespace qor_state::viewer {

namespace {

using qor_roles::viewer_kept::AlbumWish;
using qor_roles::viewer_kept::Kept;

// Folds two failures into one: the source's own error passes through, and a null set becomes an
// internal error. Callers can therefore dereference the returned pointer without a check of their
// own.
std::expected<SharedSet, ApiError> read_set(const AlbumsOf& albums) {
  auto set = albums();
  if (!set) return std::unexpected(set.error());
  if (!*set) return std::unexpected(ApiError::internal("the album list is not ready"));
  return std::move(*set);
}

// Every album's folder name, unique in the one folder order of the list.
std::map<std::string, std::string, std::less<>> folder_names_of(const AlbumSet& set) {
  const auto order = albums::album_folder_order(set.rows);
  const auto units = albums::album_folders_of(order);
  const auto names = qor_album::folders::folder_names(units);
  std::map<std::string, std::string, std::less<>> out;
  // Names pair with units by position, and the shorter of the two lists ends the loop.
  for (std::size_t i = 0; i < units.size() && i < names.size(); ++i)
    out.emplace(units[i].id, names[i]);
  return out;
}

// Makes one wish per kept album that the list still holds, in the order of the kept ids. The first
// library error ends the whole call, so a partial list of wishes is never returned.
std::expected<std::vector<AlbumWish>, ApiError> wishes_of(const Library& library, const Kept& kept,
                                                          const AlbumSet& set) {
  // The map points into the set's rows, so the set must outlive it.
  std::map<std::string, const AlbumRow*, std::less<>> rows;
  for (const auto& row : set.rows) rows.emplace(row.id, &row);
  const auto names = folder_names_of(set);
  std::vector<AlbumWish> wishes;
  for (const auto& id : kept.albums) {
    const auto row = rows.find(id);
    // A kept id without a row is no error: it gets no wish here and stays in the kept list.
    if (row == rows.end()) continue;
    // A folder the album's copies already lie in stays its folder.
    auto existing = library.kept_folder_of(id);
    if (!existing) return std::unexpected(ApiError::from(existing.error()));
    std::string folder;
    // Three sources in order: the folder of existing copies, the list's unique name, the bare
    // album name. With two albums called "Beach", the later one takes "Beach (2)" from the list.
    if (*existing) {
      folder = std::move(**existing);
    } else if (const auto named = names.find(id); named != names.end()) {
      folder = named->second;
    } else {
      folder = qor_library::names::album_folder_name(row->second->name);
    }
    AlbumWish wish{id, std::move(folder), {}};
    wish.hashes.reserve(row->second->photos.size());
    for (const auto& [hash, estimated] : row->second->photos) wish.hashes.push_back(hash);
    wishes.push_back(std::move(wish));
  }
  return wishes;
}

}  // namespace

// Answers no plan when nothing is kept and no copy is linked. With nothing kept but links left
// over it goes on, so that those copies can be reported as unwanted.
std::expected<std::optional<KeptRound>, ApiError> viewer_kept_plan_with(const ViewerHome& home,
                                                                        const AlbumsOf& albums) {
  {
    auto kept = Kept::load(home.library);
    if (!kept) return std::unexpected(ApiError::from(kept.error()));
    if (kept->albums.empty()) {
      auto links = home.library.kept_links();
      if (!links) return std::unexpected(ApiError::from(links.error()));
      if (links->empty()) return std::nullopt;
    }
  }
  // Read before the lock too: the album list's own locks come after it.
  auto before = read_set(albums);
  if (!before) return std::unexpected(before.error());

  // Held to the end, so the kept list cannot change under this lock between the follow, the load
  // and the plan.
  std::lock_guard lock(home.live.viewer_lock());
  if (auto followed = viewer_follow_moved_held(home, **before); !followed)
    return std::unexpected(followed.error());
  // Loaded again after the follow, which may have rewritten the list; the copy read before the
  // lock may be stale.
  auto kept = Kept::load(home.library);
  if (!kept) return std::unexpected(ApiError::from(kept.error()));
  // The wishes come from this second read, as the first may have aged while waiting for the lock.
  auto set = read_set(albums);
  if (!set) return std::unexpected(set.error());
  auto wishes = wishes_of(home.library, *kept, **set);
  if (!wishes) return std::unexpected(wishes.error());
  const qor_roles::viewer_kept::LibraryCopies copies(home.library);
  auto plan = qor_roles::viewer_kept::plan_kept(copies, *wishes);
  if (!plan) return std::unexpected(ApiError::from(plan.error()));
  auto unwanted = qor_roles::viewer_kept::unwanted_copies(copies, *kept, *wishes);
  if (!unwanted) return std::unexpected(ApiError::from(unwanted.error()));
  return KeptRound{std::move(*kept), std::move(*plan), std::move(*unwanted)};
}

std::expected<std::optional<KeptRound>, ApiError> viewer_kept_plan(EngineState& state) {
  auto home = viewer_home(state);
  if (!home) return std::unexpected(home.error());
  return viewer_kept_plan_with(*home, [&state] { return state.albums_of(false); });
}

}  // namespace qor_state::viewer
