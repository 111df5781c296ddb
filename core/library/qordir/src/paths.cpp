/*
 * Works out where everything in a library's .qor folder lives and prepares that folder on disk.
 * The constructor only computes paths and touches nothing. Preparing creates the folders first,
 * because the cache tag, the backup exclusion and the readme that follow need them. A separate
 * pass clears leftover temporary files lying directly in the root and the cache. Changes to the
 * library's files go through the SafeFs passed in, and a failure comes back in the Result.
 */
#include "qor/library/qordir/paths.hpp"

#include <string>

#include "look_up.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/write_turn.hpp"

namespace qor_library::qordir {

namespace fs = std::filesystem;
using detail::can_look_up;

namespace {

constexpr std::string_view kTarget = "qor_index::qordir";

constexpr std::string_view kCacheTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file marks the Quorrel cache. Backup tools may skip this folder; the app rebuilds "
    "it.\n";

constexpr std::string_view kReadme =
    "This folder holds your family record and the app's working files. Do not delete, move or "
    "change it. "
    "Your photos are in the other folders.\n";

// Writes a marker file only when there is none: one a person or another
// tool put there stays as it is.
Result<void> write_marker(const qor_files::SafeFs& sfs, const fs::path& path,
                          std::string_view text) {
  // The look-up follows links, so a link whose target is gone counts as absent and the marker is
  // written.
  if (can_look_up(path)) return {};
  if (auto r = sfs.write_via_tmp(path, text, true); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Members are initialised in the order the class declares them, so root has to be declared before
// the paths built on it, and cache before tmp and index. For library /p the index is
// /p/.qor/cache/index.sqlite; with index folder /x it is /x/index.sqlite.
QorPaths::QorPaths(const fs::path& library, const std::optional<fs::path>& index_folder)
    : library(library),
      root(library / ".qor"),
      log(root / "log"),
      previews(root / "previews"),
      cache(root / "cache"),
      tmp(cache / "tmp"),
      incoming(root / "incoming"),
      carry(root / "carry"),
      index((index_folder ? *index_folder : cache) / "index.sqlite"),
      family_json(root / "family.json"),
      settings_json(root / "settings.json"),
      deleted_here(root / "deleted-here.json"),
      folder_renames(root / "folder-renames.json"),
      received(root / "received.jsonl"),
      lock(root / "lock"),
      readme(root / "README.txt") {}

Result<void> QorPaths::ensure(const qor_files::SafeFs& sfs) const {
  return ensure(sfs, system_backup_exclusion());
}

Result<void> QorPaths::ensure(const qor_files::SafeFs& sfs, const BackupExclusion& backups) const {
  // The carry folder is not in this list, so code using it cannot count on it existing after this
  // call.
  for (const fs::path* dir : {&root, &log, &previews, &cache, &tmp, &incoming}) {
    if (auto r = sfs.create_dir_all(*dir); !r) return r;
  }
  // Matters when the index has a folder of its own; otherwise its parent is the cache made above.
  // An empty index folder leaves the bare name index.sqlite, which has no parent to create.
  if (index.has_parent_path()) {
    if (auto r = sfs.create_dir_all(index.parent_path()); !r) return r;
  }
  if (auto r = write_marker(sfs, cache / "CACHEDIR.TAG", kCacheTag); !r) return r;
  // A failed exclusion is logged and the library still opens for use; only folder and marker
  // failures end the call.
  if (!backups.is_excluded(cache)) {
    if (auto r = backups.exclude(cache); !r) {
      qor_applog::warn(kTarget, "the cache folder could not be left out of backups",
                       {qor_applog::err("error", r.error())});
    }
  }
  return write_marker(sfs, readme, kReadme);
}

Result<std::size_t> QorPaths::remove_leftover_tmp(const qor_files::SafeFs& sfs) const {
  std::size_t removed = 0;
  for (const fs::path* dir : {&root, &cache}) {
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    // A folder that cannot be listed, such as one not created yet, is skipped and is no error.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& leftover = it->path();
      if (leftover.extension() != ".tmp") continue;
      std::error_code type_ec;
      // is_regular_file follows links, so the second test is what keeps a link to a regular file
      // from being removed.
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      fs::path target = leftover;
      // Strips just the last extension: family.json.tmp gives family.json, and the removal runs
      // inside the write turn of that name.
      target.replace_extension();
      auto r = qor_files::with_write_turn(target, [&] { return sfs.remove_file(leftover); });
      if (!r) return std::unexpected(r.error());
      ++removed;
    }
    // A listing that breaks off midway leaves the rest for the next opening.
  }
  return removed;
}

}  // namespace qor_library::qordir
