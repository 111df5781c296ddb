/*
 * Picks likely memory card mounts out of a Linux mount table and works out what changed since the
 * last pass. list_linux_volumes filters by the table's text alone, then changes looks on disk for
 * a DCIM folder, compares device numbers and returns attach and detach actions. The caller's Known
 * map is the memory between passes, so the same map must be handed in each time.
 */
#include <algorithm>
#include <array>
#include <cstdlib>

#include "qor/library/volume/volume.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/media/camera_mounts/watch.hpp"
#include "qor/text/utf8.hpp"

namespace qor_media::camera_mounts {
namespace {

// Kernel file systems that never hold a card.
constexpr std::array<std::string_view, 4> kNotVolumes{"autofs", "proc", "sysfs", "devtmpfs"};

// A closing slash leaves an empty file name, so "/run/media/u/" is cut to "/run/media/u" and can
// equal a mount's parent path. "/" stays as it is.
fs::path folder_of(std::string_view text) {
  fs::path p = fs::path(std::string(text)).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

bool directly_in_a_root(const fs::path& mount, const qor_volumes::VolumeRoots& roots) {
  if (!mount.is_absolute() || !mount.has_filename()) return false;
  const auto name = mount.filename();
  if (name == "." || name == "..") return false;
  const fs::path parent = mount.parent_path();
  const auto in = [&](const std::vector<std::string>& folders) {
    return std::ranges::any_of(
        folders, [&](const std::string& f) { return !f.empty() && folder_of(f) == parent; });
  };
  return in(roots.entry_folders) || in(roots.mount_folders);
}

}  // namespace

std::vector<Volume> list_linux_volumes(std::string_view table,
                                       const qor_volumes::VolumeRoots& roots) {
  const auto mounts = qor_volumes::parse_mountinfo(table);
  std::optional<qor_volumes::DeviceNumber> system_device;
  for (const auto& m : mounts) {
    // If "/" is listed more than once the last entry counts; with none, the system disk check
    // below is skipped.
    if (m.mount_point == "/") system_device = m.device;
  }
  std::vector<fs::path> kept;
  for (const auto& m : mounts) {
    // A C string ends at the first NUL, so system calls would see a different, shorter path.
    if (m.mount_point.find('\0') != std::string::npos) continue;
    if (qor_library::volume::is_network_volume(m.fs_type, m.source)) continue;
    if (std::ranges::find(kNotVolumes, std::string_view(m.fs_type)) != kNotVolumes.end()) continue;
    // A folder of the system's own disk bound into a root is no card.
    if (system_device && m.device == *system_device) continue;
    const fs::path point(m.mount_point);
    // Only the exact mount point: "/media/u/./x" or "/media/u/x/" is not it.
    if (point.lexically_normal() != point) continue;
    if (!directly_in_a_root(point, roots) || is_system_volume(point)) continue;
    kept.push_back(point);
  }
  // std::unique drops only equal neighbours, so the sort must come first.
  std::ranges::sort(kept);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<Volume> out;
  out.reserve(kept.size());
  for (auto& p : kept) out.push_back(Volume{p.native(), false});
  return out;
}

bool is_system_volume(const fs::path& path) { return path == fs::path("/"); }

bool holds_photo_home(const fs::path& volume, const fs::path& home, const DeviceOf& device) {
  std::error_code ec;
  // Links are resolved so that both paths compare in real form; one that cannot be resolved, such
  // as a missing folder, is used as given.
  fs::path v = fs::canonical(volume, ec);
  if (ec) v = volume;
  fs::path h = fs::canonical(home, ec);
  if (ec) h = home;
  // Compares whole components: "/media/u/EOS" holds "/media/u/EOS/Photos" but not "/media/u/EOS2".
  const auto [vi, hi] = std::mismatch(v.begin(), v.end(), h.begin(), h.end());
  if (vi == v.end()) return true;
  if (!device) return false;
  // Catches a home on the same device reached by another path. An unknown number on either side
  // counts as no match.
  const auto a = device(volume);
  const auto b = device(home);
  return a && b && *a == *b;
}

std::string connection_of(std::string_view path) {
  return "mount:" + qor_text::to_valid_utf8(path);
}

// Known is updated while the actions are built, so the caller has to carry out all of them.
// Detaches come before attaches.
std::vector<Action> changes(Known& known, const std::vector<Volume>& volumes,
                            const std::optional<fs::path>& home, const Environment& env) {
  using qor_media::camera::FolderCard;
  std::vector<Action> out;
  const auto listed = [&](const std::string& path) {
    return std::ranges::any_of(volumes, [&](const Volume& v) { return v.path == path; });
  };
  for (auto it = known.begin(); it != known.end();) {
    const bool stays = listed(it->first) && FolderCard::has_dcim(it->first) &&
                       !(home && holds_photo_home(it->first, *home, env.device));
    if (stays) {
      ++it;
      continue;
    }
    out.push_back(Action{Action::Kind::Detach, {}, it->second});
    it = known.erase(it);
  }
  // Without an open library no card is reported.
  if (!home) return out;

  // The system's device numbers are looked up at most once a call, and only when a new volume has
  // a number to compare.
  std::vector<qor_volumes::DeviceNumber> system;
  bool system_read = false;
  for (const auto& v : volumes) {
    if (known.contains(v.path)) continue;
    if (!FolderCard::has_dcim(v.path) || is_system_volume(v.path)) continue;
    if (const auto own = env.device ? env.device(v.path) : std::nullopt) {
      if (!system_read) {
        for (const auto& p : env.system_paths) {
          if (auto d = env.device(p)) system.push_back(*d);
        }
        system_read = true;
      }
      if (std::ranges::find(system, *own) != system.end()) continue;
    }
    if (holds_photo_home(v.path, *home, env.device)) continue;
    std::string connection = connection_of(v.path);
    // The map takes its copy before the string is moved into the action.
    known.emplace(v.path, connection);
    out.push_back(Action{Action::Kind::Attach, v.path, std::move(connection)});
  }
  return out;
}

Environment Environment::system() {
  Environment env;
  auto sources = qor_volumes::Sources::system();
  env.mount_table = sources.mount_table;
  env.roots = qor_volumes::VolumeRoots::system();
  env.system_paths.emplace_back("/");
  // An unset or relative HOME is left out, and "/" alone then stands for the system.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    env.system_paths.emplace_back(home);
  env.cable.udev_data = sources.udev_data;
  return env;
}

}  // namespace qor_media::camera_mounts
