#pragma once
// What the system says about a path's volume right now: the mount holding
// it and the space on it. Where the facts come from is a parameter, so
// that tests can point every lookup at fixture texts and trees.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/volumes/mountinfo.hpp"

namespace qor_volumes {

struct Sources {
  // The text of the mount table, read anew on every call; nothing when it
  // cannot be read.
  std::function<std::optional<std::string>()> mount_table;
  std::filesystem::path sysfs;
  std::filesystem::path udev_data;
  std::filesystem::path by_label;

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
};

// The mount holding `path` (after resolving links) and the space on it.
// Nothing when the path holds a zero byte, cannot be resolved, or its
// mount changed while it was being looked at.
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
