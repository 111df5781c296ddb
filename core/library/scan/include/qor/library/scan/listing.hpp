#pragma once
// The first step of a library scan: the photo folder, or some paths of it,
// walked into the regular files it holds, each with its path in the exact
// text form the index stores.
//
// A listing says whether it is complete. Files inside a folder that could
// not be read are simply not listed; a later step would take them for gone,
// so an incomplete listing must never be applied to the index.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/library/owners/effective.hpp"

namespace qor_library::scan {

// What a scan looks at: the whole photo folder, or paths relative to it
// (folders or files).
struct Scope {
  std::optional<std::vector<std::filesystem::path>> paths;

  static Scope all() { return {}; }
  static Scope of(std::vector<std::filesystem::path> paths) { return Scope{std::move(paths)}; }
};

// One regular file found on disk.
struct DiskFile {
  // Relative to the photo folder: each component decoded as UTF-8 (bad
  // bytes as U+FFFD) and composed (NFC), joined with "/".
  std::string rel_path;
  // The photo folder joined with the components exactly as listed.
  std::filesystem::path path;
  // The raw components joined with "/", only when one of them is not valid
  // UTF-8 or not already composed.
  std::optional<std::vector<std::uint8_t>> disk_name;
  std::uint64_t size = 0;
  // Milliseconds since the epoch, negative before it, saturating.
  std::int64_t mtime_ms = 0;
  // 1 a person folder, 2 the top folder "Albums", 6 anywhere else.
  std::uint8_t area = 0;

  bool operator==(const DiskFile&) const = default;
};

// An empty file or folder carrying a photo's name inside a person folder:
// the mark an interrupted rename leaves. The walk only sets it aside.
struct Leftover {
  std::filesystem::path path;
  std::string rel_path;
  // What a file leftover would have been; none for a folder.
  std::optional<DiskFile> file;
  std::int64_t modified_ms = 0;
  // Birth time; 0 where the file system keeps none.
  std::int64_t created_ms = 0;
  bool is_folder = false;

  bool operator==(const Leftover&) const = default;
};

struct Listing {
  // No two with the same `rel_path`.
  std::vector<DiskFile> files;
  std::vector<Leftover> leftovers;
  // None for the whole folder; else the relative paths covered, one per
  // distinct usable scope path, whether anything lay there or not.
  std::optional<std::vector<std::string>> scope;
  // Every folder and file that had to be looked at could be looked at.
  bool complete = true;
  // Folders and files left out because their full path is longer than the
  // system opens (PATH_MAX); they never make the listing incomplete.
  std::vector<std::string> too_long;

  // Appends the files of the file leftovers kept, in their order, unless
  // a file with the same relative path is listed already; folder leftovers
  // are dropped.
  void put_back(std::span<const Leftover> kept);
};

// What tests cannot cause otherwise: they run as root, where permissions
// stop no open.
struct WalkSeams {
  // Asked before each folder is opened, with its full path; a nonzero
  // errno value makes the open fail with it.
  std::function<int(const std::filesystem::path& folder)> before_open;
};

struct ScanContext;

// Whether a top-level name is left out of every scan: ".qor" byte for
// byte; "$RECYCLE.BIN", "System Volume Information", "lost+found",
// ".fseventsd", ".Spotlight-V100" and ".Trashes" with ASCII case ignored.
bool skip_top(std::string_view name);

// The index form of raw path components: each decoded and composed,
// joined with "/".
std::string rel_path_of(std::span<const std::string> raw);

// The normal components of a path given from outside: root, ".", ".." and
// empty components dropped, never resolved ("a/../b" gives a, b).
std::vector<std::string> normal_components(const std::filesystem::path& path);

// The file at `root` joined with `raw`, with its time and size.
DiskFile disk_file(const std::filesystem::path& root, std::span<const std::string> raw,
                   std::int64_t mtime_ms, std::uint64_t size,
                   const qor_library::owners::EffectiveFolders& folders);

// Walks `root` joined with `prefix` depth first, never following a link,
// appending what it finds. False when a folder or entry could not be read;
// a deeper folder that vanished before it was opened is no failure.
// Folders and files whose full path is too long to open are left out, and
// named in `too_long` when given.
bool walk_with_leftovers(const std::filesystem::path& root, std::span<const std::string> prefix,
                         const qor_library::owners::EffectiveFolders& folders,
                         std::vector<DiskFile>& files, std::vector<Leftover>& leftovers,
                         const WalkSeams& seams = {}, std::vector<std::string>* too_long = nullptr);

// Never fails: what cannot be read makes the listing incomplete.
Listing list(const ScanContext& ctx, const Scope& scope);

}  // namespace qor_library::scan
