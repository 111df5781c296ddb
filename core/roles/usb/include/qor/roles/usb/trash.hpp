#pragma once
// The day trash of a Mirror (a drive, or a Mirror computer's library): what
// leaves the Mirror is moved into a folder per local calendar day under
// .qor/trash, listed in that day's trash.json, kept for `trash_days` and
// then deleted, and can be put back by its content hash meanwhile.
//
// The trash lies on a drive, which is outside input: a folder inside a day
// folder may be a link planted there. Every path below the Mirror root is
// resolved without following links; an item whose path would cross one is
// left alone like an unsafe one, and no folder is made through one.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/roles/usb/drive_index.hpp"
#include "qor/roles/usb/env.hpp"
#include "qor/roles/usb/error.hpp"
#include "qor/roles/usb/layout.hpp"

namespace qor_roles::usb::trash {

struct TrashItem {
  std::string path;
  std::string hash;
  std::string reason;
  std::uint64_t moved_ms = 0;
  // Where the file lies in its day folder, when not at `path`.
  std::optional<std::string> stored;

  const std::string& stored_or_path() const { return stored ? *stored : path; }
  bool operator==(const TrashItem&) const = default;
};

// One day's trash.json.
struct TrashFile {
  std::vector<TrashItem> items;

  static std::optional<TrashFile> from_json(const nlohmann::json& value);
  bool operator==(const TrashFile&) const = default;
};

void to_json(nlohmann::ordered_json& out, const TrashFile& file);

// trash.json's bytes by the versioned reading rule.
Result<TrashFile> parse_trash_file(std::string_view bytes, const std::filesystem::path& path);

// The largest trash.json read (some 250,000 items); a longer one counts as
// damaged.
inline constexpr std::size_t kTrashFileLimit = 64u << 20;

struct TrashEntry {
  std::string path;
  Hash32 hash;
  std::uint64_t moved_ms = 0;
  // The local midnight from which the whole day may be emptied.
  std::int64_t delete_after_ms = 0;
  std::uint64_t size_bytes = 0;
  bool changed = false;
  bool operator==(const TrashEntry&) const = default;
};

struct Restored {
  std::string path;
  Hash32 hash;
  bool operator==(const Restored&) const = default;
};

struct RestoreReport {
  std::vector<Restored> restored;
  std::vector<Hash32> not_found;
};

struct Day {
  std::string name;
  std::int64_t day = 0;
  std::filesystem::path folder;
};

class DriveTrash {
 public:
  DriveTrash(const DriveLayout& layout, const env::Env& env) : layout_(layout), env_(env) {}

  // The day folders (real folders named by their exact day text),
  // ascending. Never fails.
  std::vector<Day> days() const;
  // Newest first. Never fails: what cannot be read is left out.
  std::vector<TrashEntry> list() const;
  std::size_t count() const;
  // Empties the days older than `trash_days`: (days emptied of at least one
  // file, files deleted). A clock behind the Mirror's records deletes
  // nothing.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, MirrorError> expire() const;
  // Moves the Mirror file at `rel` into the newest of today, the last day
  // folder and the day of the last pass.
  std::expected<void, MirrorError> move_in(std::string_view rel, const Hash32& hash,
                                           bool changed) const;
  // Puts back the newest trashed file of each hash and records it in
  // `index`.
  std::expected<RestoreReport, MirrorError> restore(std::span<const Hash32> hashes,
                                                    DriveIndex& index) const;
  // A damaged list is set aside as "trash.json.unreadable-<ms>" and read as
  // empty.
  std::expected<TrashFile, MirrorError> read_day(const std::filesystem::path& day_folder) const;
  // An empty list removes trash.json and, when empty, the day folder.
  std::expected<void, MirrorError> write_day(const std::filesystem::path& day_folder,
                                             const TrashFile& file) const;

  // The local midnight that begins the first day on which `day` may be
  // emptied.
  std::int64_t delete_after_ms(std::int64_t day) const;

 private:
  const DriveLayout& layout_;
  const env::Env& env_;
};

// Not empty; every "/"-separated part not empty, ".", "..", and free of ":"
// and "\".
bool is_safe_rel(std::string_view rel);
// `rel` appended to `base` part by part.
std::filesystem::path join_rel(const std::filesystem::path& base, std::string_view rel);
// The first of the cleaned name, "stem (2).ext" … "stem (9999).ext" with
// nothing at all in the folder under it.
std::optional<std::string> free_name(const std::filesystem::path& folder, std::string_view name);
// Removes the folders of `rel` below `base` that are empty, deepest first;
// `base` stays. A folder reached through a link is never removed.
void remove_empty_parents(const qor_files::SafeFs& fs, const std::filesystem::path& base,
                          std::string_view rel);
// Makes the folder `rel` below `root` and its missing parents ("" is the
// root itself), none of them through a link.
Result<void> make_folder_beneath(const qor_files::SafeFs& fs, const std::filesystem::path& root,
                                 std::string_view rel);
// The status of the regular file at `rel` below `root`, reached without a
// link; none for anything else.
std::optional<struct stat> regular_beneath(const std::filesystem::path& root, std::string_view rel);

}  // namespace qor_roles::usb::trash
