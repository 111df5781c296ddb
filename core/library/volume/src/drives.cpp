/*
 * Lists the drives a person can pick and the folders that can be read, both from one walk over the
 * volume roots in candidates(). drives() looks up a disk for each entry and keeps writable mount
 * points; read_roots() needs only paths and looks up disks just where a mount point must be
 * proved. Both sort and remove duplicates before the home folder is added, so home keeps its fixed
 * place: first among drives, last among read roots.
 */
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "qor/library/volume/disk.hpp"
#include "qor/library/volume/volume.hpp"
#include "qor/text/utf8.hpp"
#include "qor/volumes/block_devices.hpp"

namespace qor_library::volume {
namespace fs = std::filesystem;
namespace {

using platform::Disk;

// A root's entry with the disk holding it.
struct Candidate {
  qor_volumes::FolderEntry entry;
  // Empty when the lookup failed or was not asked for.
  std::optional<Disk> disk;
};

// A plain folder lies on its parent's volume: /mnt/data on the root disk reports mount point "/",
// which differs from its own path. The path is made canonical first, since a link in a parent
// folder would otherwise spoil the comparison.
bool is_mount_point(const qor_volumes::FolderEntry& e, const std::optional<Disk>& disk) {
  if (!disk) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(e.path, ec);
  return !ec && disk->mount_point == real.native();
}

// Every entry of the volume roots that is not a symbolic link; of the
// mount folders only those that are mount points. `for_drives`: an entry
// whose type cannot be read may still be a mount point, so it is looked
// up too, and every entry gets its disk.
std::vector<Candidate> candidates(const Environment& env, bool for_drives) {
  std::vector<Candidate> out;
  const auto take = [&](const std::vector<std::string>& folders, bool only_mount_points) {
    for (const auto& folder : folders) {
      const auto entries = qor_volumes::list_folder(folder);
      // A root that cannot be listed is skipped and the others still count.
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (e.symlink || (!e.type_known && !for_drives)) continue;
        std::optional<Disk> disk;
        // Looking up a disk can block on a hung mount, so it is left out when neither the caller
        // nor the mount point test needs it.
        if (for_drives || only_mount_points) disk = Disk::of(e.path, env.sources);
        if (only_mount_points && !is_mount_point(e, disk)) continue;
        out.push_back(Candidate{e, std::move(disk)});
      }
    }
  };
  take(env.roots.entry_folders, false);
  take(env.roots.mount_folders, true);
  return out;
}

std::optional<std::string> absolute_home(const Environment& env) {
  // The empty check must come before front(), which is undefined on an empty string.
  if (!env.home || env.home->empty() || env.home->front() != '/') return std::nullopt;
  if (env.home->find('\0') != std::string::npos) return std::nullopt;
  return env.home;
}

}  // namespace

Environment Environment::system() {
  Environment env{qor_volumes::Sources::system(), qor_volumes::VolumeRoots::system(), std::nullopt};
  // An unset HOME leaves `home` as nullopt, because building a string from a null pointer is
  // undefined.
  if (const char* home = std::getenv("HOME")) env.home = home;
  return env;
}

std::vector<Drive> drives() { return drives(Environment::system()); }

std::vector<Drive> drives(const Environment& env) {
  std::vector<Drive> volumes;
  for (auto& c : candidates(env, true)) {
    // is_mount_point is false without a disk, so it must stay ahead of the read_only test that
    // dereferences it.
    if (!is_mount_point(c.entry, c.disk) || c.disk->read_only) continue;
    volumes.push_back(c.disk->drive(c.entry.path, qor_text::to_valid_utf8(c.entry.name), false));
  }
  // unique() drops only neighbours, so sorting comes first; being stable, it lets the earliest
  // candidate of a path win.
  std::stable_sort(volumes.begin(), volumes.end(),
                   [](const Drive& a, const Drive& b) { return a.path < b.path; });
  const auto same_path = [](const Drive& a, const Drive& b) { return a.path == b.path; };
  volumes.erase(std::unique(volumes.begin(), volumes.end(), same_path), volumes.end());

  std::vector<Drive> out;
  if (const auto home = absolute_home(env)) {
    if (const auto disk = Disk::of(*home, env.sources)) {
      const auto label = qor_volumes::label_of(env.sources.by_label, disk->source);
      out.push_back(
          disk->drive(*home, label ? qor_text::to_valid_utf8(*label) : std::string(), true));
    }
  }
  out.insert(out.end(), std::make_move_iterator(volumes.begin()),
             std::make_move_iterator(volumes.end()));
  return out;
}

std::vector<fs::path> read_roots() { return read_roots(Environment::system()); }

std::vector<fs::path> read_roots(const Environment& env) {
  std::vector<fs::path> out;
  for (const auto& c : candidates(env, false)) out.emplace_back(c.entry.path);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Added after sorting, so home is last whatever its path.
  if (const auto home = absolute_home(env)) out.emplace_back(*home);
  return out;
}

}  // namespace qor_library::volume
