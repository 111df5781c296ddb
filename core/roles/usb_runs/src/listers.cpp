/*
 * Turns the drives that the volume library finds in an Environment into MountInfo lists, with one
 * filter for each purpose. The overloads without arguments run the same filters on the running
 * system's Environment. system_listers_with_usb builds on them: it takes the given folders out of
 * both ordinary lists, and its first lister adds them back from a search of its own. No list is
 * kept here between calls.
 */
#include <algorithm>

#include "qor/roles/usb_runs/usb_mirrors.hpp"

namespace qor_roles::usb_runs {

namespace {

using qor_library::volume::Drive;
using qor_library::volume::DriveKind;

MountInfo from_drive(const Drive& d) {
  return MountInfo{.id = d.path,
                   .path = d.path,
                   .label = d.label,
                   .file_system = d.file_system.empty() ? "other" : d.file_system,
                   .total_bytes = d.total_bytes,
                   .free_bytes = d.free_bytes,
                   .system = d.system,
                   .internal = d.kind == DriveKind::Internal};
}

}  // namespace

std::vector<MountInfo> system_mounts(const qor_library::volume::Environment& env) {
  std::vector<MountInfo> out;
  for (const auto& d : qor_library::volume::drives(env)) {
    // An internal drive that is not the system's passes here and in system_second_drive_mounts
    // too, so the two lists can overlap.
    if (d.kind == DriveKind::Usb || (d.kind == DriveKind::Internal && !d.system)) {
      out.push_back(from_drive(d));
    }
  }
  return out;
}

std::vector<MountInfo> system_mounts() {
  return system_mounts(qor_library::volume::Environment::system());
}

std::vector<MountInfo> system_second_drive_mounts(const qor_library::volume::Environment& env) {
  std::vector<MountInfo> out;
  for (const auto& d : qor_library::volume::drives(env)) {
    if (d.kind == DriveKind::Internal) out.push_back(from_drive(d));
  }
  return out;
}

std::vector<MountInfo> system_second_drive_mounts() {
  return system_second_drive_mounts(qor_library::volume::Environment::system());
}

std::pair<MountLister, MountLister> system_listers_with_usb(
    std::vector<std::filesystem::path> usb) {
  // Paths are compared as written, without resolving links: "/mnt/a/" does not match "/mnt/a".
  auto is_usb = [usb](const MountInfo& m) { return std::ranges::find(usb, m.path) != usb.end(); };
  // Only the given folders' parents are looked through, so a mount point
  // anywhere (a test's temporary folder) is found, with its folder's name
  // for a label as under /media.
  auto given = [usb, is_usb] {
    auto env = qor_library::volume::Environment::system();
    env.home.reset();
    env.roots.entry_folders.clear();
    env.roots.mount_folders.clear();
    for (const auto& p : usb) env.roots.mount_folders.push_back(p.parent_path().string());
    std::vector<MountInfo> out;
    for (const auto& d : qor_library::volume::drives(env)) {
      MountInfo m = from_drive(d);
      // The search covers whole parent folders, so neighbours of a given folder turn up as well
      // and are dropped here.
      if (!is_usb(m)) continue;
      // The folder counts as a USB drive whatever kind of disk lies under it.
      m.internal = false;
      m.system = false;
      out.push_back(std::move(m));
    }
    return out;
  };
  MountLister usb_lister = [is_usb, given] {
    auto all = system_mounts();
    // Taken out before the given ones are added, or a folder that the ordinary search also finds
    // would be listed twice.
    std::erase_if(all, is_usb);
    auto plugged = given();
    all.insert(all.end(), std::make_move_iterator(plugged.begin()),
               std::make_move_iterator(plugged.end()));
    return all;
  };
  MountLister second_lister = [is_usb] {
    auto all = system_second_drive_mounts();
    std::erase_if(all, is_usb);
    return all;
  };
  return {std::move(usb_lister), std::move(second_lister)};
}

std::vector<MountInfo> system_read_mounts(const qor_library::volume::Environment& env) {
  std::vector<MountInfo> out;
  for (const auto& root : qor_library::volume::read_roots(env)) {
    MountInfo info;
    info.id = root.string();
    info.path = root;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<MountInfo> system_read_mounts() {
  return system_read_mounts(qor_library::volume::Environment::system());
}

}  // namespace qor_roles::usb_runs
