/*
 * Turns the drives and read roots found in an environment into lists of mounts. The overloads
 * without an argument pass the system's environment to those that take one. Both drive lists share
 * one conversion and differ only in which drives they let through.
 */
#include "qor/api/mirrors/usb_mirrors.hpp"

namespace qor_api::mirrors {

namespace {

using qor_index::volume::Drive;
using qor_index::volume::DriveKind;

MountInfo from_drive(const Drive& d) {
  // The path doubles as the id, so a drive that appears at another path gets another id.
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

std::vector<MountInfo> system_mounts(const qor_index::volume::Environment& env) {
  std::vector<MountInfo> out;
  for (const auto& d : qor_index::volume::drives(env)) {
    // A USB drive passes even when marked as system; an internal one passes only when it is not.
    if (d.kind == DriveKind::Usb || (d.kind == DriveKind::Internal && !d.system)) {
      out.push_back(from_drive(d));
    }
  }
  return out;
}

std::vector<MountInfo> system_mounts() {
  return system_mounts(qor_index::volume::Environment::system());
}

std::vector<MountInfo> system_second_drive_mounts(const qor_index::volume::Environment& env) {
  std::vector<MountInfo> out;
  for (const auto& d : qor_index::volume::drives(env)) {
    // The system drive stays in this list, and USB drives do not; callers can tell it by its
    // `system` field.
    if (d.kind == DriveKind::Internal) out.push_back(from_drive(d));
  }
  return out;
}

std::vector<MountInfo> system_second_drive_mounts() {
  return system_second_drive_mounts(qor_index::volume::Environment::system());
}

std::vector<MountInfo> system_read_mounts(const qor_index::volume::Environment& env) {
  std::vector<MountInfo> out;
  for (const auto& root : qor_index::volume::read_roots(env)) {
    MountInfo info;
    // Only id and path are filled in; the other fields keep their defaults.
    info.id = root.string();
    info.path = root;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<MountInfo> system_read_mounts() {
  return system_read_mounts(qor_index::volume::Environment::system());
}

}  // namespace qor_api::mirrors
