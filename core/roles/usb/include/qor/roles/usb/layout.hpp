#pragma once
// A Mirror folder on a drive: the photos in the library's folder tree,
// beside the hidden folder ".qor" that makes it recognisable (its identity
// file mirror.json, a README for people, the lock, the record log copies,
// the day trash and the staging of copies).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/files/error.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/roles/usb/error.hpp"

namespace qor_roles::usb {

// The text of .qor/README.txt, without its final line feed.
inline constexpr std::string_view kReadmeText =
    "This is a backup copy of your family photos, made by Quorrel. The photos are in the other "
    "folders and open in any program. Please do not change this .qor folder: it holds the family "
    "record and the 30-day trash of deleted or changed photos.";

// The paths of one Mirror folder, derived from its root without any I/O.
struct DriveLayout {
  explicit DriveLayout(std::filesystem::path root);

  std::filesystem::path root;
  std::filesystem::path qor;
  std::filesystem::path log;
  std::filesystem::path trash;
  std::filesystem::path incoming;
  std::filesystem::path mirror_json;
  std::filesystem::path readme;
  std::filesystem::path lock;

  // Makes root, .qor, log, trash and incoming (stopping at the first
  // failure), then writes the README when there is none. A README that is
  // there is never rewritten. A folder of the hidden tree that is a link
  // fails ("create folder", ELOOP): nothing is written through it.
  Result<void> ensure(const qor_files::SafeFs& fs) const;

  bool operator==(const DriveLayout&) const = default;
};

// The last complete copy pass.
struct LastPass {
  std::string by;
  std::uint64_t started_ms = 0;
  std::uint64_t finished_ms = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;

  bool operator==(const LastPass&) const = default;
};

// The identity file .qor/mirror.json.
struct MirrorJson {
  std::string family;
  std::string genesis;
  std::string drive;
  std::string name;
  std::uint64_t created_ms = 0;
  std::string created_by;
  std::string fs;
  std::string album_folders = "none";
  std::optional<LastPass> last_pass;

  static std::optional<MirrorJson> from_json(const nlohmann::json& value);
  bool operator==(const MirrorJson&) const = default;
};

// Keys in their fixed order; no "last_pass" key while there is none.
void to_json(nlohmann::ordered_json& out, const MirrorJson& doc);
void to_json(nlohmann::ordered_json& out, const LastPass& pass);

// The largest mirror.json read; a longer file is refused as a bad file.
inline constexpr std::size_t kMirrorJsonLimit = 1 << 20;

// mirror.json of the folder, by the versioned reading rule (version 1),
// reached without following a link below the root and read only when it is
// a regular file. None when there is no such file.
Result<std::optional<MirrorJson>> read_mirror_json(const DriveLayout& layout);

// The same rule over bytes already read (`path` names them in errors).
Result<MirrorJson> parse_mirror_json(std::string_view bytes, const std::filesystem::path& path);

// The Mirror folders on a mounted volume: its root first, then the folders
// directly inside it (no links) in byte order of their paths. A candidate
// whose mirror.json is absent or cannot be read is passed over silently.
std::vector<std::pair<DriveLayout, MirrorJson>> find_mirror_folders(
    const std::filesystem::path& volume_root);

}  // namespace qor_roles::usb
