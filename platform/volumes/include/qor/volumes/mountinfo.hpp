#pragma once
// The kernel's table of mounts as one process sees it (the text of
// /proc/self/mountinfo), read into plain records. Reading never fails: a
// line that does not have the expected shape is passed over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_volumes {

// A device number as the kernel gives it. Major 0 is the anonymous range:
// file systems without a block device of their own (tmpfs, nfs, fuse) and
// btrfs, which gives every subvolume a number of its own.
struct DeviceNumber {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  bool anonymous() const { return major == 0; }
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

struct Mount {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;
  DeviceNumber device;
  std::string root;         // the folder of the file system seen at the mount point
  std::string mount_point;  // escapes decoded: the bytes of the real path
  std::string mount_options;
  std::string fs_type;  // with its subtype, e.g. "fuse.sshfs"
  std::string source;   // escapes decoded; may be any text ("tmpfs", "host:/x")
  std::string super_options;

  // Mounted read-only, by its own options or by its file system's.
  bool read_only() const;
  friend bool operator==(const Mount&, const Mount&) = default;
};

// Every well-formed line of the table, in the table's order.
std::vector<Mount> parse_mountinfo(std::string_view text);

// The kernel writes space, tab, newline and backslash in paths as a
// backslash and three octal digits; this undoes it. A backslash that does
// not start such an escape stays as it is.
std::string unescape_octal(std::string_view field);

// True when `prefix` is `path` or one of its parent folders, compared by
// whole components ("/a/b" is under "/a", "/ab" is not).
bool is_component_prefix(std::string_view prefix, std::string_view path);

// The mount holding `real_path` (an absolute path with symbolic links
// resolved): the longest mount point above it; of mounts stacked on one
// point, the last one mounted. `device`, the path's own device number when
// known, settles which mount really holds it where a later mount on a
// shorter point hides one beneath: only mounts of that device are chosen
// from, when there is any.
std::optional<Mount> mount_holding(const std::vector<Mount>& mounts, std::string_view real_path,
                                   std::optional<DeviceNumber> device = std::nullopt);

// The same answer read straight from the table's text.
std::optional<Mount> mount_holding_in(std::string_view table, std::string_view real_path,
                                      std::optional<DeviceNumber> device = std::nullopt);

}  // namespace qor_volumes
