/*
 * Rebuilds the album edits from flat state keys. Each key is split into album, field and sub-part,
 * and its value is then applied to that album; keys or values that do not fit are skipped without
 * stopping the rest. Clash keys are read in a second pass because they only mark albums the first
 * pass has found.
 */
#include <array>

#include "qor/record/family/state/state.hpp"

namespace qor_record::state {

// Endings are matched from the right, so the album part may contain slashes: "a/b/name" gives
// album "a/b" and field "name". The album and sub-part are views into `rest`, which has to outlive
// them.
std::optional<AlbumKeyParts> album_key_parts(std::string_view rest) {
  // The fields that end a key; tried in this order.
  static constexpr std::array<std::string_view, 5> kEndings = {"created", "name", "merged_into",
                                                               "deleted", "range"};
  for (std::string_view field : kEndings) {
    // The size test leaves room for the slash; without it a bare "name" would make the index below
    // wrap around. The slash test keeps "a/surname" from matching "name".
    if (rest.size() > field.size() && rest.ends_with(field) &&
        rest[rest.size() - field.size() - 1] == '/') {
      return AlbumKeyParts{rest.substr(0, rest.size() - field.size() - 1), field, std::nullopt};
    }
  }

  constexpr std::string_view kPhoto = "/photo";
  const std::size_t last = rest.rfind('/');
  // Only the length of the last part is tested here; apply_album_key parses it as a hash and
  // refuses it if that fails.
  if (last != std::string_view::npos && rest.size() - last - 1 == 64 &&
      rest.substr(0, last).ends_with(kPhoto)) {
    return AlbumKeyParts{rest.substr(0, last - kPhoto.size()), "photo", rest.substr(last + 1)};
  }

  constexpr std::string_view kSplit = "/split/";
  // The first "/split/" divides the key, so later slashes stay in the sub-part: "a/split/x/y"
  // gives "a" and "x/y".
  if (const std::size_t at = rest.find(kSplit); at != std::string_view::npos) {
    return AlbumKeyParts{rest.substr(0, at), "split", rest.substr(at + kSplit.size())};
  }
  return std::nullopt;
}

namespace {

// Applies one album key to the album; false when its field or value does
// not fit, leaving the album as it was.
bool apply_album_key(AlbumState& album, const AlbumKeyParts& parts, const qor_cbor::Value& v) {
  const std::string_view f = parts.field;
  // A value that is not a boolean counts as false, not as a misfit, so the key still brings its
  // album into the list.
  if (f == "created" || f == "deleted") {
    (f == "created" ? album.created : album.deleted) = v.as_bool().value_or(false);
    return true;
  }
  if (f == "name" || f == "merged_into") {
    const std::string* t = v.as_text();
    if (t == nullptr) return false;
    (f == "name" ? album.name : album.merged_into) = *t;
    return true;
  }
  if (f == "range") {
    const qor_cbor::Array* a = v.as_array();
    if (a == nullptr || a->size() != 2) return false;
    auto start = (*a)[0].as_uint();
    auto end = (*a)[1].as_uint();
    if (!start || !end) return false;
    album.range = std::pair{*start, *end};
    return true;
  }
  if (f == "photo") {
    // `sub` is dereferenced without a test because album_key_parts fills it for photo and split
    // keys.
    auto hash = Hash32::from_str(*parts.sub);
    auto n = v.as_uint();
    if (!hash || !n || (*n != 1 && *n != 2)) return false;
    // 1 is kept as true and 2 as false, so a photo marked 2 still has an entry in the map.
    album.photos[*hash] = *n == 1;
    return true;
  }
  if (f == "split") {
    auto n = v.as_uint();
    if (!n) return false;
    album.splits.emplace_back(std::string(*parts.sub), *n);
    return true;
  }
  return false;
}

}  // namespace

std::map<std::string, AlbumState> State::album_edits() const {
  constexpr std::string_view kAlbum = "album/";
  std::map<std::string, AlbumState> albums;
  for (const auto& [key, slot] : with_prefix(kAlbum)) {
    auto parts = album_key_parts(std::string_view(key).substr(kAlbum.size()));
    if (!parts) continue;
    // Only a key that fits brings the album into the list.
    auto it = albums.find(std::string(parts->album));
    // The key is applied to a copy, which for an unseen album is a fresh one and is dropped if the
    // key does not fit.
    AlbumState album = it == albums.end() ? AlbumState{} : it->second;
    if (!apply_album_key(album, *parts, slot.value)) continue;
    albums.insert_or_assign(std::string(parts->album), std::move(album));
  }

  constexpr std::string_view kClash = "clash/album/";
  for (const auto& [key, slot] : with_prefix(kClash)) {
    auto parts = album_key_parts(std::string_view(key).substr(kClash.size()));
    if (!parts) continue;
    auto it = albums.find(std::string(parts->album));
    const qor_cbor::Array* a = slot.value.as_array();
    // An empty array is no clash. Which field clashed is not kept; the album has one flag for all
    // of them.
    if (it != albums.end() && a != nullptr && !a->empty()) it->second.clash = true;
  }
  return albums;
}

}  // namespace qor_record::state
