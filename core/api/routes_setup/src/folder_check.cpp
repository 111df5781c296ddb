#include "qor/api/routes_setup/folder_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "qor/api/routes_setup/path_key.hpp"

namespace qor_api::routes_setup {
namespace fs = std::filesystem;
namespace {

// stat(2) of the path; none when it cannot be read. A path holding a NUL
// byte names nothing: the system would read it cut short at the NUL.
std::optional<struct stat> metadata(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Whether this process may create entries in the folder: the system's own
// answer for the effective user and groups, which the permission bits alone
// cannot give (a root-owned 0755 folder has write bits, yet only root may
// write there).
bool writable_folder(const std::string& path) {
  const auto st = metadata(path);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

Probe Probe::system() {
  return Probe{
      .space = qor_library::diskguard::SystemSpace::shared(),
      .volume = [](const fs::path& p) { return qor_library::volume::volume_of(p); },
      .env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
  };
}

bool has_hard_links(std::string_view file_system) {
  for (std::string_view fs : {"xfs", "btrfs", "ntfs", "refs", "apfs", "ext4"}) {
    if (file_system == fs) return true;
  }
  return false;
}

std::string nearest_existing(std::string_view path) {
  fs::path p{std::string(path)};
  while (true) {
    if (metadata(p.native())) return p.native();
    const fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::string(path);
    p = parent;
  }
}

FolderCheck check_folder(std::string_view path) { return check_folder(path, Probe::system()); }

FolderCheck check_folder(std::string_view path, const Probe& probe) {
  FolderCheck out;
  const std::string measured = nearest_existing(path);

  if (probe.space) {
    if (const auto space = probe.space->space(measured)) {
      out.total_bytes = space->total;
      out.free_bytes = space->available;
    }
  }
  const qor_library::volume::VolumeInfo volume =
      probe.volume ? probe.volume(measured) : qor_library::volume::VolumeInfo{};
  out.file_system = volume.file_system;
  out.writable = writable_folder(measured);
  out.hard_links = has_hard_links(out.file_system);

  if (volume.network) {
    out.warnings.emplace_back("network_drive");
  } else if (out.file_system != "fat32" && !out.hard_links) {
    out.warnings.emplace_back("no_hard_links");
  }
  if (cloud_synced(path, probe.env)) out.warnings.emplace_back("cloud_synced_folder");
  if (inside_system_folder(path, probe.env)) out.warnings.emplace_back("inside_system_folder");
  if (out.file_system == "fat32") out.refused = std::string(kFat32Limit);
  return out;
}

}  // namespace qor_api::routes_setup
