/*
 * Decides whether a volume may hold a backup and gives the reason when it may not. Cheap facts
 * come first, then path overlap with the library, then the physical disks behind both. A USB
 * volume passes when its disks cannot be told, but an internal or second drive is refused, because
 * it could be the very disk the photos are on. The overloads that take a Library just pass on its
 * folder.
 */
#include "qor/state/drives/volume_rules.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "qor/text/case.hpp"
#include "qor/text/utf8.hpp"

namespace qor_state::drives {

namespace {

constexpr std::string_view kVerbatim = R"(\\?\)";

// The slash counts everywhere; the preferred separator adds the backslash on Windows.
bool is_separator(char c) {
  return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator);
}

// Empty components (doubled or trailing separators) do not count.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool share_a_disk(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::any_of(
      a, [&](const std::string& name) { return std::ranges::find(b, name) != b.end(); });
}

}  // namespace

// Makes two spellings of a place compare equal by resolving links, lowering case and dropping the
// Windows verbatim prefix, so \\?\C:\Photos becomes c:\photos. A path that cannot be resolved,
// such as a missing one, is used as given.
std::string comparable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  const auto& chosen = ec ? path : canonical;
  std::string text = qor_text::to_lower(qor_text::to_valid_utf8(chosen.string()));
  if (text.starts_with(kVerbatim)) text.erase(0, kVerbatim.size());
  return text;
}

// True when the paths are equal or one lies inside the other. Whole components are compared, so
// /photos overlaps /photos/usb but not /photos2. The root / has no components and so overlaps
// every rooted path.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Kept as named strings because the component views below point into them.
  const std::string ta = comparable(a), tb = comparable(b);
  const auto ca = components(ta), cb = components(tb);
  const auto& shorter = ca.size() <= cb.size() ? ca : cb;
  const auto& longer = ca.size() <= cb.size() ? cb : ca;
  // A rooted path keeps its root apart from a relative one of the same
  // names.
  if (ta.starts_with('/') != tb.starts_with('/')) return false;
  return std::equal(shorter.begin(), shorter.end(), longer.begin());
}

Refusal usb_path_refusal(const UsbMirrors& mirrors, const std::filesystem::path& library_folder,
                         const MountInfo& volume, bool check_disks) {
  if (volume.file_system == "network") return kUnsupportedDisk;
  if (volume.system) return kSystemDrive;
  if (overlaps(library_folder, volume.path)) return kPhotoHomeDisk;
  // Without the disk check, a volume that passes the path rules is accepted even if it shares a
  // disk with the library.
  if (!check_disks) return std::nullopt;
  // An internal disk can be listed as a USB candidate, but it has to meet the stricter rule where
  // unknown disks refuse.
  if (volume.internal) return second_drive_refusal(mirrors, library_folder, volume);
  const auto library_disks = mirrors.disks_of(library_folder);
  const auto volume_disks = mirrors.disks_of(volume.path);
  // One common disk name is enough, which also covers volumes that span several disks.
  if (library_disks && volume_disks && share_a_disk(*library_disks, *volume_disks))
    return kSamePhysicalDrive;
  return std::nullopt;
}

Refusal usb_path_refusal(const UsbMirrors& mirrors, const Library& library, const MountInfo& volume,
                         bool check_disks) {
  return usb_path_refusal(mirrors, library.folder(), volume, check_disks);
}

Refusal second_drive_refusal(const UsbMirrors& mirrors, const std::filesystem::path& library_folder,
                             const MountInfo& volume) {
  if (volume.file_system == "network") return kUnsupportedDisk;
  if (overlaps(library_folder, volume.path)) return kPhotoHomeDisk;
  const auto library_disks = mirrors.disks_of(library_folder);
  const auto volume_disks = mirrors.disks_of(volume.path);
  // Not knowing is a refusal here, and it must be tested before the optionals are read on the next
  // line.
  if (!library_disks || !volume_disks) return kCannotTellDisk;
  if (share_a_disk(*library_disks, *volume_disks)) return kSamePhysicalDrive;
  return std::nullopt;
}

Refusal second_drive_refusal(const UsbMirrors& mirrors, const Library& library,
                             const MountInfo& volume) {
  return second_drive_refusal(mirrors, library.folder(), volume);
}

// The volume's own label wins. An empty one gives "Second drive" whenever second_drive is set,
// whatever internal says.
std::string default_drive_name(std::string_view name, bool second_drive, bool internal) {
  if (!name.empty()) return std::string(name);
  if (second_drive) return "Second drive";
  return internal ? "Internal disk" : "USB drive";
}

}  // namespace qor_state::drives
