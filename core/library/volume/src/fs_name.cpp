#include <algorithm>
#include <array>
#include <string>

#include "qor/library/volume/volume.hpp"

namespace qor_library::volume {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Network file systems by the names Linux gives them (and by the names
// other systems give the same ones), FUSE file systems by their subtype.
constexpr std::array<std::string_view, 18> kNetworkTypes{
    "nfs",   "nfs4",   "cifs",       "smb3",        "smbfs",       "ncpfs",
    "9p",    "afs",    "ceph",       "glusterfs",   "davfs",       "ftp",
    "afpfs", "webdav", "fuse.sshfs", "fuse.rclone", "fuse.davfs2", "fuse.curlftpfs",
};

// "host:/export" (NFS) and "[fe80::1]:/export"; a device path never
// has a colon before its first slash.
bool host_colon_path(std::string_view source) {
  std::size_t colon;
  if (source.starts_with('[')) {
    const auto close = source.find("]:");
    if (close == std::string_view::npos) return false;
    colon = close + 1;
  } else {
    colon = source.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (source.substr(0, colon).find('/') != std::string_view::npos) return false;
  }
  return colon + 1 < source.size() && source[colon + 1] == '/';
}

}  // namespace

std::string_view to_string(DriveKind kind) {
  switch (kind) {
    case DriveKind::Internal: return "internal";
    case DriveKind::Usb: return "usb";
    case DriveKind::Network: return "network";
  }
  return "internal";
}

std::string_view fs_name(std::string_view type_name) {
  const std::string t = ascii_lower(type_name);
  if (t == "hfs" || t == "hfs+" || t == "hfsplus") return "hfsplus";
  if (t == "fat" || t == "vfat" || t == "msdos" || t == "fat32") return "fat32";
  if (t == "ntfs3") return "ntfs";
  for (std::string_view same : {"apfs", "exfat", "ntfs", "refs", "ext4", "btrfs", "xfs"}) {
    if (t == same) return same;
  }
  return "other";
}

bool is_network_volume(std::string_view fs_type, std::string_view source) {
  const std::string t = ascii_lower(fs_type);
  if (std::find(kNetworkTypes.begin(), kNetworkTypes.end(), t) != kNetworkTypes.end()) return true;
  if (source.size() > 2 && source.starts_with("//") && source[2] != '/') return true;
  return host_colon_path(source);
}

}  // namespace qor_library::volume
