#pragma once
// What a Viewer computer keeps as local copies: chosen albums and single
// photos, stored in viewer.json of the library's hidden folder, and for a
// kept album that became another album the old id that follows the new
// one until its copies have moved over.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "qor/files/error.hpp"
#include "qor/library/core/library.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_roles::viewer_kept {

using qor_files::error::IndexError;
using qor_library::core::Library;
using qor_record::ids::Hash32;
template <class T>
using Result = std::expected<T, IndexError>;

// The most albums, and the most single photos, kept.
inline constexpr std::size_t kKeptLimit = 100'000;
// The longest album id, in bytes.
inline constexpr std::size_t kAlbumIdMax = 256;

inline constexpr std::string_view kKeptFile = "viewer.json";

struct Kept {
  std::set<std::string> albums;
  // Hash texts.
  std::set<std::string> photos;
  // Old album id -> the album it became.
  std::map<std::string, std::string> follow;

  // Entries that break the rules (an id of no or too many bytes, a text
  // that is no hash, a follow entry to itself) are dropped; a member of
  // the wrong kind makes the whole none.
  static std::optional<Kept> from_json(const nlohmann::json& value);
  // viewer.json's bytes by the versioned reading rule.
  static Result<Kept> parse(std::string_view bytes, const std::filesystem::path& path);

  // An absent file is an empty Kept; a damaged one, or one of another
  // version, is the error (and is never written over by the caller).
  static Result<Kept> load(const Library& library);
  Result<void> save(const Library& library) const;

  // Adds the ids of 1 to 256 bytes (others are passed over), then answers
  // whether the albums kept are within the limit, and their number. The
  // ids stay added either way: the caller saves only within the limit.
  std::pair<bool, std::uint64_t> keep_albums(std::span<const std::string> ids);
  std::pair<bool, std::uint64_t> keep_photos(std::span<const Hash32> hashes);
  // Whether the album was kept. Its follow entry goes, with the album it
  // pointed to unless another entry still points there; albums following
  // it go with their entries.
  bool forget_album(std::string_view id);
  // False, with nothing changed, for equal ids, an old album not kept, a
  // new id of no or too many bytes, or a new album beyond the limit. The
  // old album stays kept until `end_follow`.
  bool begin_follow(std::string_view old_id, std::string_view new_id);
  // Drops the follow entry and the old album; whether it was kept.
  bool end_follow(std::string_view old_id);
  // Drops the follow entry only.
  void stop_follow(std::string_view old_id);
  std::set<Hash32> photo_hashes() const;

  bool operator==(const Kept&) const = default;
};

// Members in the order v, albums, photos, follow.
void to_json(nlohmann::ordered_json& out, const Kept& kept);

std::filesystem::path kept_path(const Library& library);

}  // namespace qor_roles::viewer_kept
