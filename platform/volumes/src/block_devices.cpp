/*
 * Answers questions about block devices by following links and reading small files under sysfs,
 * udev's data folder and the by-label folder. A device name is first resolved to its real folder,
 * whose place in the tree tells its disk and its bus. For stacked devices, collect_leaves walks
 * down the "slaves" folders, and the disk and USB questions are then asked of each device at the
 * bottom. Nothing is kept between calls, and file-system errors come back as an empty answer or
 * false instead of an exception.
 */
#include "qor/volumes/block_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

namespace qor_volumes {
namespace fs = std::filesystem;
namespace {

// Stacks of devices are shallow (LUKS on LVM on RAID is three); a deeper
// walk can only be a loop in a broken tree.
constexpr int kMaxDepth = 16;

// canonical() needs the whole path to exist, so a dangling link gives nothing as well.
std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A kernel name is one path component: anything else could lead the
// lookups out of the tree.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The entry in class/block is a link; resolving it gives the folder under devices, whose parents
// whole_disk and on_usb_bus rely on.
std::optional<fs::path> device_folder(const fs::path& sysfs, std::string_view name) {
  if (!plain_name(name)) return std::nullopt;
  return resolve(sysfs / "class" / "block" / std::string(name));
}

// The names in the device's "slaves" folder: the devices it is built on.
std::optional<std::vector<std::string>> slaves_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder / "slaves", ec);
  // No "slaves" folder, as for a partition, means nothing lies beneath: an empty list. A folder
  // that is there but cannot be opened is a failure, so that the device is not taken for a leaf.
  if (ec) return present(folder / "slaves") ? std::nullopt : std::optional(out);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    out.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it can run; without this line a cut-off list would pass as complete.
  if (ec) return std::nullopt;
  return out;
}

// The devices at the bottom of `name`, each once.
bool collect_leaves(const fs::path& sysfs, std::string_view name, int depth,
                    std::set<std::string>& leaves) {
  // Counts levels from 0 at the device asked about; running too deep fails the whole walk.
  if (depth > kMaxDepth) return false;
  const auto folder = device_folder(sysfs, name);
  if (!folder) return false;
  const auto slaves = slaves_of(*folder);
  if (!slaves) return false;
  if (slaves->empty()) {
    leaves.insert(std::string(name));
    return true;
  }
  for (const auto& s : *slaves) {
    // One unreadable branch fails everything, as a partial set could name too few disks. `leaves`
    // may already hold some names by then, so callers drop it on false.
    if (!collect_leaves(sysfs, s, depth + 1, leaves)) return false;
  }
  return true;
}

// A partition's folder sits inside its disk's folder and holds a
// "partition" file.
std::optional<std::string> whole_disk(const fs::path& sysfs, std::string_view name) {
  const auto folder = device_folder(sysfs, name);
  if (!folder) return std::nullopt;
  // For ".../block/sda/sda1" the "partition" file is found and the answer is the parent's name,
  // "sda"; "sda" itself has no such file and is returned as it is.
  if (!present(*folder / "partition")) return std::string(name);
  const auto parent = folder->parent_path();
  // A block device's folder has a "dev" file, so this confirms that the parent really is a device.
  if (!present(parent / "dev")) return std::nullopt;
  return parent.filename().string();
}

bool on_usb_bus(const fs::path& sysfs, std::string_view name) {
  const auto folder = device_folder(sysfs, name);
  if (!folder) return false;
  const auto devices = resolve(sysfs / "devices");
  if (!devices) return false;
  // Both paths are already resolved, so comparing them as text is enough. A first part of ".."
  // means the device lies outside the devices folder.
  const auto rel = folder->lexically_relative(*devices);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == "virtual") return false;
  // A USB host controller's root hub is "usb" and its bus number; every
  // device on that bus lies below it.
  return std::any_of(rel.begin(), rel.end(), [](const fs::path& part) {
    const std::string s = part.string();
    // "usb2" matches; a bare "usb" or a port such as "2-1" does not.
    return s.size() > 3 && s.starts_with("usb") &&
           std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// For 8:17 the link dev/block/8:17 leads to a folder such as ".../sda/sdb/sdb1", whose last part
// is the kernel name.
std::optional<std::string> block_device_name(const fs::path& sysfs, DeviceNumber device) {
  const auto folder =
      resolve(sysfs / "dev" / "block" / fmt::format("{}:{}", device.major, device.minor));
  if (!folder) return std::nullopt;
  return folder->filename().string();
}

std::optional<std::string> block_device_of(const fs::path& sysfs, const Mount& mount) {
  if (!mount.device.anonymous()) return block_device_name(sysfs, mount.device);
  if (!mount.source.starts_with("/dev/") || mount.source.find('\0') != std::string::npos)
    return std::nullopt;
  // /dev/mapper/<name> and /dev/disk/by-*/<name> are links to the node.
  const auto node = resolve(mount.source);
  // If the node cannot be resolved, the last part of the source is tried as a kernel name; either
  // way sysfs must know the name for it to count.
  const std::string name = (node ? *node : fs::path(mount.source)).filename().string();
  if (!device_folder(sysfs, name)) return std::nullopt;
  return name;
}

std::optional<std::vector<std::string>> whole_disks_of(const fs::path& sysfs,
                                                       std::string_view name) {
  std::set<std::string> leaves;
  if (!collect_leaves(sysfs, name, 0, leaves)) return std::nullopt;
  // A second set, because different leaves can share a disk: sda1 and sda2 both become "sda".
  std::set<std::string> disks;
  for (const auto& leaf : leaves) {
    auto disk = whole_disk(sysfs, leaf);
    if (!disk) return std::nullopt;
    disks.insert(std::move(*disk));
  }
  return std::vector<std::string>(disks.begin(), disks.end());
}

bool is_on_usb(const fs::path& sysfs, std::string_view name) {
  std::set<std::string> leaves;
  if (!collect_leaves(sysfs, name, 0, leaves) || leaves.empty()) return false;
  // One leaf off the bus is enough for false: a RAID over a USB disk and an internal one is not on
  // USB.
  return std::all_of(leaves.begin(), leaves.end(),
                     [&](const std::string& l) { return on_usb_bus(sysfs, l); });
}

std::optional<std::string> udev_property(const fs::path& udev_data, DeviceNumber device,
                                         std::string_view key) {
  std::ifstream in(udev_data / fmt::format("b{}:{}", device.major, device.minor));
  if (!in) return std::nullopt;
  // The "=" keeps a longer key from matching: "ID_FS_TYPE" must not pick up a key that merely
  // starts that way.
  const std::string prefix = fmt::format("E:{}=", key);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

UsbNames usb_names(const fs::path& udev_data, DeviceNumber device) {
  const auto named = [&](std::string_view encoded,
                         std::string_view plain) -> std::optional<std::string> {
    std::optional<std::string> text;
    // The plain form is read only when the encoded property is missing. An encoded value that is
    // blank ends up absent, without trying the plain one.
    if (auto enc = udev_property(udev_data, device, encoded)) {
      text = unescape_udev(*enc);
    } else {
      text = udev_property(udev_data, device, plain);
    }
    if (text && text->find_first_not_of(" \t") == std::string::npos) text.reset();
    return text;
  };
  return {.vendor = named("ID_VENDOR_ENC", "ID_VENDOR"),
          .model = named("ID_MODEL_ENC", "ID_MODEL"),
          .serial = named("ID_SERIAL_SHORT", "ID_SERIAL_SHORT")};
}

std::optional<std::string> label_of(const fs::path& by_label, std::string_view source) {
  // Sources such as "tmpfs" or "host:/x" are not paths; resolved, they would be looked up from the
  // working folder.
  if (source.empty() || source.front() != '/' || source.find('\0') != std::string_view::npos)
    return std::nullopt;
  const auto target = resolve(fs::path(std::string(source)));
  if (!target) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(by_label, ec);
  std::optional<std::string> found;
  // A folder that cannot be opened skips the loop, and an error midway ends it with the best name
  // so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto link = resolve(it->path());
    // Names sort the same on every run, so two labels on one device (which
    // udev does not make) would still give one answer.
    if (link && *link == *target) {
      std::string name = unescape_udev(it->path().filename().string());
      if (!found || name < *found) found = std::move(name);
    }
  }
  return found;
}

std::string unescape_udev(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // An escape takes four characters. In "My\x20Disk" the digits 2 and 0 give 2 << 4 | 0 = 32, a
    // space; one that is cut short or has a bad digit is copied unchanged.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const int hi = hex_digit(name[i + 2]);
      const int lo = hex_digit(name[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // Three here and one from the loop step over the whole escape.
        i += 3;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

}  // namespace qor_volumes
