/*
 * Answers the page's requests about kept albums and photos, and applies its changes to the saved
 * kept list. A change is parsed first, then checked and applied to a copy loaded under the
 * kept-albums lock, saved, and followed by a wake of the Viewer loop; a refusal on the way returns
 * before the save, so the list on disk stays as it was. Reading takes no lock and goes straight to
 * the answer, which both paths build with the same function. The album list comes in as a
 * function, so each path reads it at the point where it needs it.
 */
#include "qor/state/viewer/kept.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/state/albums/album_set.hpp"
#include "qor/state/viewer/viewer_home.hpp"

namespace qor_state::viewer {

namespace {

using J = nlohmann::json;
using qor_record::ids::Hash32;
using qor_roles::viewer_kept::Kept;

// The texts under `key`: none for a missing or null member, else each
// element a text; anything else is 422 with the key as its message.
std::expected<std::vector<std::string>, ApiError> texts_of(const J& body, const char* key) {
  // The key itself is the error message, so the page can tell which member was wrong.
  const auto refused = [key] { return std::unexpected(ApiError::validation_failed(key)); };
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return refused();
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    // One element of another type refuses the whole list; nothing is skipped.
    if (!element.is_string()) return refused();
    out.push_back(element.get<std::string>());
  }
  return out;
}

struct Asked {
  std::vector<std::string> albums;
  std::vector<Hash32> photos;
};

std::expected<Asked, ApiError> asked_of(const J& body) {
  if (!body.is_object()) return std::unexpected(ApiError::validation_failed("albums"));
  auto albums = texts_of(body, "albums");
  if (!albums) return std::unexpected(albums.error());
  auto texts = texts_of(body, "photos");
  if (!texts) return std::unexpected(texts.error());
  Asked asked{std::move(*albums), {}};
  asked.photos.reserve(texts->size());
  for (const auto& text : *texts) {
    auto hash = Hash32::from_str(text);
    // A single unreadable hash refuses the request, albums included.
    if (!hash) return std::unexpected(ApiError::validation_failed("photos"));
    asked.photos.push_back(*hash);
  }
  // A request that names nothing is refused: {"albums": [], "photos": null} gives 422 "albums".
  if (asked.albums.empty() && asked.photos.empty())
    return std::unexpected(ApiError::validation_failed("albums"));
  return asked;
}

// Unlike `set.find`, this does not lead from an earlier id to the current one. The pointer goes
// into `set` and is valid as long as the set is; null when no row matches.
const AlbumRow* exact(const AlbumSet& set, std::string_view id) {
  for (const auto& row : set.rows)
    if (row.id == id) return &row;
  return nullptr;
}

std::expected<SharedSet, ApiError> album_set(const AlbumsOf& albums) {
  auto set = albums();
  if (!set) return std::unexpected(set.error());
  // A successful answer can still hold a null pointer. It is turned into an error here, so callers
  // may dereference the set they get.
  if (!*set) return std::unexpected(ApiError::internal("the album list is not ready"));
  return std::move(*set);
}

// Keeping: every album known (by its current id), every photo in the index,
// both lists within their limits; `kept` holds the change on success.
std::expected<void, ApiError> keep_into(Kept& kept, const Asked& asked, const Library& library,
                                        const AlbumSet& set) {
  std::vector<std::string> ids;
  ids.reserve(asked.albums.size());
  for (const auto& id : asked.albums) {
    const AlbumRow* row = set.find(id);
    if (!row) return std::unexpected(ApiError::not_found("no such album"));
    // The row's own id is kept, not the one asked for, so an earlier id from an old page is stored
    // as the current one.
    ids.push_back(row->id);
  }
  for (const auto& hash : asked.photos) {
    auto known = library.photo_name_and_size(hash);
    if (!known) return std::unexpected(ApiError::from(known.error()));
    // Two different failures: the outer one is the library's own error, the inner one a photo the
    // index does not have.
    if (!*known) return std::unexpected(ApiError::not_found("no such photo"));
  }
  if (!kept.keep_albums(ids).first)
    return std::unexpected(ApiError::make(413, "too_large", "too many kept albums"));
  // The albums are already in `kept` when the photos are refused. That does no harm as long as the
  // caller drops the object without saving it, as `viewer_keep_with` does.
  if (!kept.keep_photos(asked.photos).first)
    return std::unexpected(ApiError::make(413, "too_large", "too many kept photos"));
  return {};
}

// Stopping: an id never kept stops the album it names now, if any.
void unkeep_from(Kept& kept, const Asked& asked, const std::optional<SharedSet>& set) {
  for (const auto& id : asked.albums) {
    // If "a" has become "b" and "b" is kept, asking to stop "a" finds nothing under "a" and then
    // drops "b" through the list. Without a set the second step is skipped; that can still come up
    // when one kept id is given twice, as the first pass has already removed it.
    if (kept.forget_album(id) || !set) continue;
    if (const AlbumRow* row = (*set)->find(id)) kept.forget_album(row->id);
  }
  for (const auto& hash : asked.photos) kept.photos.erase(hash.text());
}

}  // namespace

std::expected<nlohmann::json, ApiError> viewer_kept_json_of(const Library& library,
                                                            const Kept& kept, const AlbumSet& set) {
  auto links = library.kept_links();
  if (!links) return std::unexpected(ApiError::from(links.error()));
  std::map<std::string, std::uint64_t, std::less<>> copies;
  // An album's count starts at zero when its first link is met.
  for (const auto& link : *links) ++copies[link.album];

  auto albums = J::array();
  for (const auto& id : kept.albums) {
    if (kept.follow.contains(id)) continue;
    const AlbumRow* row = exact(set, id);
    const auto here = copies.find(id);
    // An id the list lacks still gets an entry, with a null name and 0 photos, so copies lying
    // here stay visible. A listed album with an empty name also gives null.
    albums.push_back(J{{"copies_here", here == copies.end() ? 0 : here->second},
                       {"found", row != nullptr || set.arriving},
                       {"id", id},
                       {"name", row && !row->name.empty() ? J(row->name) : J(nullptr)},
                       {"photos", row ? row->photos.size() : 0}});
  }
  auto kept_bytes = library.kept_bytes();
  // For example, a setting of 2 gives 2147483648 bytes.
  if (!kept_bytes) return std::unexpected(ApiError::from(kept_bytes.error()));
  // The setting in bytes as a floating-point number, as the page reads it.
  const double limit = library.settings().view_cache_gb * 1073741824.0;
  return J{{"albums", std::move(albums)},
           {"cache_bytes", library.cache_bytes()},
           {"cache_limit_bytes", limit},
           {"kept_bytes", *kept_bytes},
           {"photos", kept.photos}};
}

std::expected<nlohmann::json, ApiError> viewer_kept_json_with(const ViewerHome& home,
                                                              const AlbumsOf& albums) {
  auto kept = Kept::load(home.library);
  if (!kept) return std::unexpected(ApiError::from(kept.error()));
  auto set = album_set(albums);
  if (!set) return std::unexpected(set.error());
  return viewer_kept_json_of(home.library, *kept, **set);
}

std::expected<nlohmann::json, ApiError> viewer_keep_with(const ViewerHome& home,
                                                         const nlohmann::json& body, bool keep,
                                                         const AlbumsOf& albums) {
  // Parsed before the lock is taken, so a malformed request is refused without waiting for a round
  // that holds it.
  auto asked = asked_of(body);
  if (!asked) return std::unexpected(asked.error());

  std::lock_guard lock(home.live.viewer_lock());
  // Loaded under the lock: a list read earlier could be out of date, and saving it would undo
  // another change.
  auto kept = Kept::load(home.library);
  if (!kept) return std::unexpected(ApiError::from(kept.error()));
  std::optional<SharedSet> set;
  // Keeping needs the album list to check the ids. Stopping needs it just for ids that are not
  // kept as written, which may be earlier ids, so stopping kept albums or single photos does not
  // depend on the list being readable.
  const bool needs_set =
      keep || std::any_of(asked->albums.begin(), asked->albums.end(),
                          [&](const std::string& id) { return !kept->albums.contains(id); });
  if (needs_set) {
    auto read = album_set(albums);
    if (!read) return std::unexpected(read.error());
    set = std::move(*read);
  }
  if (keep) {
    // `set` is filled here, because `keep` makes `needs_set` true.
    auto kept_in = keep_into(*kept, *asked, home.library, **set);
    if (!kept_in) return std::unexpected(kept_in.error());
  } else {
    unkeep_from(*kept, *asked, set);
  }
  if (auto saved = kept->save(home.library); !saved)
    return std::unexpected(ApiError::from(saved.error()));
  // After the save, so the woken loop finds the new list on disk.
  home.live.wake().notify_one();
  // The answer needs names and photo counts even when the change did not. An error from here on is
  // returned to the page although the change is already saved.
  if (!set) {
    auto read = album_set(albums);
    if (!read) return std::unexpected(read.error());
    set = std::move(*read);
  }
  return viewer_kept_json_of(home.library, *kept, **set);
}

std::expected<nlohmann::json, ApiError> viewer_kept_json(EngineState& state) {
  // The role is checked before the kept list is read, so a computer that is not a Viewer gets its
  // refusal and not an empty list.
  auto home = viewer_home(state);
  if (!home) return std::unexpected(home.error());
  return viewer_kept_json_with(*home, [&state] { return state.albums_of(true); });
}

std::expected<nlohmann::json, ApiError> viewer_keep(EngineState& state, const nlohmann::json& body,
                                                    bool keep) {
  auto home = viewer_home(state);
  if (!home) return std::unexpected(home.error());
  // The function refers to `state` and is called only before this call returns, with the
  // kept-albums lock already held.
  return viewer_keep_with(*home, body, keep, [&state] { return state.albums_of(false); });
}

}  // namespace qor_state::viewer
