#pragma once
// What the system says about a path's volume right now: the mount holding
// it and the space on it. Where the facts come from is a parameter, so
// that tests can point every lookup at fixture texts and trees.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/volumes/mountinfo.hpp"

namespace qor_volumes {

// A volume's space as statvfs(3) tells it.
struct SpaceNumbers {
  std::uint64_t fragment_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t blocks_available = 0;  // to ordinary users
  bool read_only = false;
};

struct Sources {
  // The text of the mount table, read anew on every call; nothing when it
  // cannot be read.
  std::function<std::optional<std::string>()> mount_table;
  std::filesystem::path sysfs;
  std::filesystem::path udev_data;
  std::filesystem::path by_label;
  // The space of the volume holding a resolved path; nothing on failure.
  // Empty: statvfs(3). A network mount that hangs can block it for good,
  // so it runs on a thread of its own and is waited for `space_limit`.
  std::function<std::optional<SpaceNumbers>(const std::string& path)> space{};
  std::chrono::milliseconds space_limit{2000};

  // This process's mount table, /sys, /run/udev/data and /dev/disk/by-label.
  static Sources system();
};

// The whole of a file the kernel makes up as it is read (its size says 0).
std::optional<std::string> read_kernel_text(const std::filesystem::path& file);

struct PathFacts {
  Mount mount;
  std::uint64_t total_bytes = 0;  // fragment size x blocks, saturating
  std::uint64_t free_bytes = 0;   // fragment size x blocks free to ordinary users, saturating
  bool read_only = false;
  // False when the volume did not tell its space within the time limit:
  // both sizes are then 0, which callers read as unknown.
  bool space_known = true;
};

// The mount holding `path` (after resolving links) and the space on it.
// Nothing when the path holds a zero byte, cannot be resolved, its space
// cannot be read, or its mount changed while it was being looked at. A
// space read that outlasts `space_limit` gives the mount with the space
// unknown; the read goes on alone, and while 8 such reads hang no new
// one is started.
std::optional<PathFacts> examine(const Sources& sources, std::string_view path);

// Saturating a x b.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);

struct FolderEntry {
  std::string path;  // the folder's path joined with the name
  std::string name;  // bytes as on disk
  bool symlink = false;
  bool type_known = true;  // false when the entry's type could not be read
};

// The entries of a folder, in no order. Nothing when the folder cannot be
// read; an entry that cannot be read at all ends the listing early.
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// Where removable and other volumes appear on this system.
struct VolumeRoots {
  // Folders every entry of which may be a volume (/media/<user>,
  // /run/media/<user>, where desktop systems mount removable drives).
  std::vector<std::string> entry_folders;
  // Folders whose entries count only when they are mount points (/media
  // and /mnt, where people and older systems mount by hand).
  std::vector<std::string> mount_folders;

  static VolumeRoots system();
};

// The name of the user this process runs as; nothing when the system has
// no entry for it.
std::optional<std::string> effective_user_name();

}  // namespace qor_volumes
