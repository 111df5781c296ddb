/*
 * Holds the kept list in memory as ordered sets of album ids and photo hash texts plus a map from
 * an old album id to the one that follows it, and moves it to and from a JSON file. Loading runs
 * the bytes through from_json, which drops single entries that break the rules but refuses a
 * member of the wrong type. The editing methods change memory alone, so a caller loads, edits and
 * then saves. The follow methods keep the album set and the map in step.
 */
#include "qor/roles/viewer_kept/kept.hpp"

#include "qor/library/qordir/json_file.hpp"
#include "qor/roles/usb/versioned.hpp"

namespace qor_roles::viewer_kept {

namespace {

bool id_fits(std::string_view id) { return !id.empty() && id.size() <= kAlbumIdMax; }

// The hash text in its one written form, when the text is a hash.
std::optional<std::string> hash_text(const std::string& text) {
  // The length is checked first; from_str then refuses text of the right length that is no hash.
  if (text.size() != 2 * Hash32::size) return std::nullopt;
  auto h = Hash32::from_str(text);
  if (!h) return std::nullopt;
  // Writing the parsed hash out again gives the same form keep_photos stores, so one hash cannot
  // take two places in the set.
  return h->text();
}

// The texts of an array member; none when it is not an array of texts.
std::optional<std::vector<std::string>> texts(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// An absent member leaves its set empty and an unknown one is ignored.
std::optional<Kept> Kept::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Kept k;
  if (auto it = value.find("albums"); it != value.end()) {
    auto ids = texts(*it);
    if (!ids) return std::nullopt;
    for (auto& id : *ids) {
      if (id_fits(id)) k.albums.insert(std::move(id));
    }
  }
  if (auto it = value.find("photos"); it != value.end()) {
    auto hashes = texts(*it);
    if (!hashes) return std::nullopt;
    for (const auto& text : *hashes) {
      if (auto h = hash_text(text)) k.photos.insert(std::move(*h));
    }
  }
  if (auto it = value.find("follow"); it != value.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [from, to] : it->items()) {
      if (!to.is_string()) return std::nullopt;
      const auto& target = to.get_ref<const std::string&>();
      // An entry from an album to itself is left out, as begin_follow never makes one.
      if (id_fits(from) && id_fits(target) && from != target) k.follow.emplace(from, target);
    }
  }
  return k;
}

void to_json(nlohmann::ordered_json& out, const Kept& kept) {
  out = nlohmann::ordered_json::object();
  // The ordered JSON type keeps insertion order, so the file reads v, albums, photos, follow.
  out["v"] = qor_library::qordir::kDocVersion;
  out["albums"] = nlohmann::ordered_json::array();
  for (const auto& a : kept.albums) out["albums"].push_back(a);
  out["photos"] = nlohmann::ordered_json::array();
  for (const auto& p : kept.photos) out["photos"].push_back(p);
  out["follow"] = nlohmann::ordered_json::object();
  for (const auto& [from, to] : kept.follow) out["follow"][from] = to;
}

Result<Kept> Kept::parse(std::string_view bytes, const std::filesystem::path& path) {
  return usb::parse_versioned<Kept>(bytes, path);
}

std::filesystem::path kept_path(const Library& library) {
  return library.paths().root / std::string(kKeptFile);
}

Result<Kept> Kept::load(const Library& library) {
  auto read = qor_library::qordir::read_json<Kept>(kept_path(library));
  if (!read) return std::unexpected(std::move(read.error()));
  // No file yet means nothing is kept, which is not an error.
  if (!*read) return Kept{};
  return std::move(**read);
}

Result<void> Kept::save(const Library& library) const {
  return library.safe_fs().write_json(kept_path(library), *this);
}

std::pair<bool, std::uint64_t> Kept::keep_albums(std::span<const std::string> ids) {
  for (const auto& id : ids) {
    if (id_fits(id)) albums.insert(id);
  }
  // The ids are already in when the limit is tested: false with 100,001 means the set now holds
  // one too many, and the caller must decide before saving.
  return {albums.size() <= kKeptLimit, albums.size()};
}

std::pair<bool, std::uint64_t> Kept::keep_photos(std::span<const Hash32> hashes) {
  for (const auto& h : hashes) photos.insert(h.text());
  return {photos.size() <= kKeptLimit, photos.size()};
}

bool Kept::forget_album(std::string_view id) {
  const std::string key(id);
  const bool was_kept = albums.erase(key) > 0;
  if (auto it = follow.find(key); it != follow.end()) {
    const std::string target = std::move(it->second);
    follow.erase(it);
    // The target goes too unless another entry leads to it. With A and B both following C,
    // forgetting B leaves C for A.
    const bool still_followed =
        std::ranges::any_of(follow, [&](const auto& entry) { return entry.second == target; });
    if (!still_followed) albums.erase(target);
  }
  // Albums that were followed to the forgotten one go with it, so no entry is left pointing at an
  // album that is gone.
  for (auto it = follow.begin(); it != follow.end();) {
    if (it->second == key) {
      albums.erase(it->first);
      it = follow.erase(it);
    } else {
      ++it;
    }
  }
  return was_kept;
}

bool Kept::begin_follow(std::string_view old_id, std::string_view new_id) {
  const std::string from(old_id), to(new_id);
  if (from == to || !albums.contains(from) || !id_fits(to)) return false;
  // A full list can still follow to an album it already holds, since that adds nothing.
  if (albums.size() >= kKeptLimit && !albums.contains(to)) return false;
  albums.insert(to);
  for (auto it = follow.begin(); it != follow.end();) {
    // Entries are moved on to the newest album, so lookups never walk a chain: A to B, then B to
    // C, gives A to C and B to C.
    if (it->second == from) it->second = to;
    if (it->first == it->second)
      it = follow.erase(it);
    else
      ++it;
  }
  follow.insert_or_assign(from, to);
  return true;
}

// Drops the old album and its entry while the followed album stays kept; stop_follow drops the
// entry alone and keeps both.
bool Kept::end_follow(std::string_view old_id) {
  const std::string key(old_id);
  follow.erase(key);
  return albums.erase(key) > 0;
}

void Kept::stop_follow(std::string_view old_id) { follow.erase(std::string(old_id)); }

std::set<Hash32> Kept::photo_hashes() const {
  std::set<Hash32> out;
  for (const auto& text : photos) {
    if (auto h = Hash32::from_str(text)) out.insert(*h);
  }
  return out;
}

}  // namespace qor_roles::viewer_kept
