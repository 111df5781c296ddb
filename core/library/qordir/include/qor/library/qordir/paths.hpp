#pragma once
// The hidden folder ".qor" at the top of every photo folder: the names of
// everything in it, the making of its tree with its marker files, and the
// removal of what interrupted writes left behind.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "qor/files/safe_fs.hpp"
#include "qor/library/qordir/backup_exclusion.hpp"
#include "qor/library/qordir/json_file.hpp"

namespace qor_library::qordir {

// The paths of one library's hidden folder. Building it touches no file.
struct QorPaths {
  // `index_folder` holds the photo index when given, else the cache does.
  explicit QorPaths(const std::filesystem::path& library,
                    const std::optional<std::filesystem::path>& index_folder = std::nullopt);

  std::filesystem::path library;
  std::filesystem::path root;
  std::filesystem::path log;
  std::filesystem::path previews;
  // Data that can be made again: the index, temporary work, markers.
  std::filesystem::path cache;
  std::filesystem::path tmp;
  std::filesystem::path incoming;
  std::filesystem::path carry;
  std::filesystem::path index;
  std::filesystem::path family_json;
  std::filesystem::path settings_json;
  std::filesystem::path deleted_here;
  std::filesystem::path folder_renames;
  std::filesystem::path received;
  std::filesystem::path lock;
  std::filesystem::path readme;

  // Makes the tree (not `carry`), the cache tag and the README, leaving
  // existing ones as they are; safe on every opening and before the lock
  // is held. The backup mark is only tried: its failure is a warning.
  Result<void> ensure(const qor_files::SafeFs& sfs) const;
  Result<void> ensure(const qor_files::SafeFs& sfs, const BackupExclusion& backups) const;

  // Removes the ".tmp" files that interrupted safe writes left directly in
  // `root` and `cache` (not below them), each under the write turn of the
  // file it was meant to become; the count removed. Run with the lock held.
  Result<std::size_t> remove_leftover_tmp(const qor_files::SafeFs& sfs) const;
};

}  // namespace qor_library::qordir
