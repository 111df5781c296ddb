// Reading the photo filters of the query string.

#include <algorithm>

#include "qor/api/query/query.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/async/blocking.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_api::routes_photos {
namespace {

// Checks the shape only, ten bytes with dashes at positions 4 and 7 and digits between: 2024-02-31
// passes, 2024-2-3 does not.
bool is_date(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// Collects the values given under a repeated key, in order and with duplicates kept. The first bad
// id refuses the whole query, and an absent key gives an empty list.
template <class Id>
std::expected<std::vector<Id>, ApiError> ids_of(std::string_view raw, std::string_view name,
                                                std::string_view message) {
  std::vector<Id> out;
  for (const auto& text : query::get_all(raw, name)) {
    auto id = Id::from_str(text);
    if (!id) return std::unexpected(ApiError::bad_request(message));
    out.push_back(*id);
  }
  return out;
}

}  // namespace

// Reads the filters that need no host. Cameras and names are added by the two functions below,
// which build on this result.
std::expected<PhotoQuery, ApiError> photo_query_of(std::string_view raw) {
  PhotoQuery q;
  const auto person_texts = query::get_all(raw, "person");
  auto persons = server::parse_person_ids(person_texts);
  if (!persons) return std::unexpected(persons.error());
  q.persons = std::move(*persons);
  auto devices = ids_of<qor_record::ids::DeviceId>(raw, "device", "bad device id");
  if (!devices) return std::unexpected(devices.error());
  q.devices = std::move(*devices);
  // Each key is paired with a pointer to its field in q, so both dates share one check. An absent
  // date leaves its field unset.
  for (auto [name, slot] : {std::pair{"from_date", &q.from_date}, {"to_date", &q.to_date}}) {
    auto date = query::get(raw, name);
    if (!date) continue;
    if (!is_date(*date)) return std::unexpected(ApiError::bad_request("the date is YYYY-MM-DD"));
    *slot = std::move(*date);
  }
  // Only the exact text "true" turns a switch on; "1", "TRUE" and an absent key leave it off.
  q.missing = query::get(raw, "missing") == "true";
  q.outside = query::get(raw, "outside") == "true";
  q.duplicates = query::get(raw, "duplicates") == "true";
  if (auto limit = query::get(raw, "limit")) q.limit = query::unsigned_of(*limit);
  q.cursor = query::get(raw, "cursor");
  return q;
}

// Adds the camera filter, which the host has to translate into folder prefixes. Without a camera
// key the host is not asked and folders stays as it was.
std::expected<PhotoQuery, ApiError> photo_query_for(const PhotoHost& host, std::string_view raw) {
  auto q = photo_query_of(raw);
  if (!q) return q;
  auto cameras = ids_of<qor_record::ids::SourceId>(raw, "camera", "bad camera id");
  if (!cameras) return std::unexpected(cameras.error());
  if (!cameras->empty()) {
    auto folders = host.camera_folder_prefixes(*cameras);
    if (!folders) return std::unexpected(folders.error());
    q->folders = std::move(*folders);
    // The cameras asked for have no folder. An empty list is also what a query without cameras
    // carries, so this entry keeps the two cases apart.
    if (q->folders.empty()) q->folders.emplace_back(kNoCameraFolder);
  }
  return q;
}

// Completes the query with the place and album names. These are checked here, but looked up on the
// blocking pool, and the photos found end up in q->only.
asio::awaitable<std::expected<PhotoQuery, ApiError>> photo_query_named(
    std::shared_ptr<PhotoHost> host, std::string_view raw_view) {
  const std::string raw(raw_view);
  auto q = photo_query_for(*host, raw);
  if (!q) co_return q;

  std::array<std::optional<std::string>, 3> names;
  // The order is tied to the branches in resolve: index 0 is a place name, 1 an album name, 2 a
  // place id. Reordering the keys means reordering those too.
  const std::array<const char*, 3> keys{"place_name", "album_name", "place"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto value = query::get(raw, keys[i]);
    if (!value) continue;
    const auto trimmed = qor_text::trim_white_space(*value);
    // A value of nothing but white space counts as absent and does not narrow the result.
    if (trimmed.empty()) continue;
    // The limit counts Unicode scalars, not bytes, so a two-byte letter such as é counts once. A
    // name of exactly kMaxNameChars passes.
    if (qor_text::count_scalars(trimmed) > kMaxNameChars)
      co_return std::unexpected(ApiError::bad_request("the name is too long"));
    names[i] = std::string(trimmed);
  }
  // Without names the pool is skipped and only stays untouched. It also guarantees that resolve
  // meets at least one name.
  if (!names[0] && !names[1] && !names[2]) co_return q;

  auto resolve = [host, names]() -> std::expected<std::vector<qor_record::ids::Hash32>, ApiError> {
    std::optional<HashSet> kept;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!names[i]) continue;
      auto set = i == 0   ? host->photos_in_place_named(*names[i])
                 : i == 1 ? host->photos_in_albums_named(*names[i])
                          : host->photos_in_place_id(*names[i]);
      if (!set) return std::unexpected(set.error());
      // The first set is taken whole and later ones narrow it, so the names combine as "and": {a,
      // b, c} followed by {b, c, d} leaves {b, c}.
      if (!kept) {
        kept = std::move(*set);
      } else {
        std::erase_if(*kept, [&](const auto& h) { return !set->contains(h); });
      }
    }
    // kept is set by now, as at least one name was given. It may be empty, and that empty list is
    // still passed to only_of, so names that match nothing do not drop the filter.
    return std::vector<qor_record::ids::Hash32>(kept->begin(), kept->end());
  };
  auto r = co_await qor_async::run_blocking(std::move(resolve));
  if (!r) co_return std::unexpected(ApiError::internal(r.error().message()));
  if (!*r) co_return std::unexpected(r->error());
  q->only = qor_library::index::PhotoFilter::only_of(**r);
  co_return q;
}

}  // namespace qor_api::routes_photos
