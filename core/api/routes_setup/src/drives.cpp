/*
 * Turns the list of drives into the JSON from which the page offers a place for the library. A
 * drive that holds the fixed folder is recommended outright; otherwise the choice falls to free
 * space among internal drives with hard links. That decision is made before the list is built,
 * because each entry's flag and note depend on it.
 */
#include "qor/api/routes_setup/drives.hpp"

#include "qor/api/routes_setup/folder_check.hpp"

namespace qor_api::routes_setup {
namespace {

using qor_library::volume::DriveKind;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `mount` is `folder` or one of its parent folders, ASCII letters compared
// without case. Whole names only: /media/u/Photos does not hold
// /media/u/Photos2.
bool holds(std::string_view mount, std::string_view folder) {
  while (mount.size() > 1 && mount.ends_with('/')) mount.remove_suffix(1);
  if (mount.size() > folder.size()) return false;
  for (std::size_t i = 0; i < mount.size(); ++i) {
    if (ascii_upper(mount[i]) != ascii_upper(folder[i])) return false;
  }
  // "/" keeps its slash through the trimming, so it holds "/srv" although the next character is
  // "s". The index is in range: a longer mount has already returned and equal lengths are accepted
  // first.
  return mount.size() == folder.size() || mount.ends_with('/') || folder[mount.size()] == '/';
}

std::string suggested_folder(std::string_view mount) {
  // A leading slash selects the separator. "/mnt/a/" gives "/mnt/a/Family Photos", and "/" shrinks
  // to nothing and gives "/Family Photos".
  if (mount.starts_with('/')) {
    while (mount.ends_with('/')) mount.remove_suffix(1);
    return std::string(mount) + "/Family Photos";
  }
  return std::string(mount) + "\\Family Photos";
}

// One note at most, the first that applies: a USB drive with fat32 is told only that it suits
// backups. fat32 is tested before hard links, which it also lacks, or its own note would never
// appear.
std::optional<std::string_view> note(const Drive& d, bool recommended) {
  switch (d.kind) {
    case DriveKind::Usb: return "better_as_backup_drive";
    case DriveKind::Network: return "network_drive";
    case DriveKind::Internal: break;
  }
  if (d.file_system == "fat32") return kFat32Limit;
  if (!has_hard_links(d.file_system)) return "no_hard_links";
  if (d.system && !recommended) return "small_system_drive";
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> recommended_drive(const std::vector<Drive>& drives) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const Drive& d = drives[i];
    if (d.kind != DriveKind::Internal || !has_hard_links(d.file_system)) continue;
    if (!best) {
      best = i;
      continue;
    }
    const Drive& b = drives[*best];
    // The tie test fails only when `d` is the system drive and `b` is not. With 500 bytes free on
    // both, a system drive at 0 yields to a plain one at 1, but not the reverse.
    if (d.free_bytes > b.free_bytes || (d.free_bytes == b.free_bytes && (!d.system || b.system)))
      best = i;
  }
  return best;
}

nlohmann::json drives_json(const std::vector<Drive>& drives,
                           const std::optional<std::string>& fixed_folder) {
  std::optional<std::size_t> holder;
  if (fixed_folder) {
    for (std::size_t i = 0; i < drives.size() && !holder; ++i) {
      if (holds(drives[i].path, *fixed_folder)) holder = i;
    }
  }
  // The holder wins whatever its kind or file system. If no drive holds the fixed folder, the
  // usual choice applies.
  const std::optional<std::size_t> recommended = holder ? holder : recommended_drive(drives);

  auto list = nlohmann::json::array();
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const Drive& d = drives[i];
    // An empty optional equals no index, so without a recommendation every entry gets false.
    const bool is_recommended = recommended == i;
    nlohmann::json o{
        {"id", d.path},
        {"label", d.label},
        {"kind", qor_library::volume::to_string(d.kind)},
        {"file_system", d.file_system},
        {"total_bytes", d.total_bytes},
        {"free_bytes", d.free_bytes},
        {"system", d.system},
        {"hard_links", has_hard_links(d.file_system)},
        {"recommended", is_recommended},
        {"suggested_folder", holder == i ? *fixed_folder : suggested_folder(d.path)},
    };
    if (const auto n = note(d, is_recommended)) o["note"] = *n;
    list.push_back(std::move(o));
  }
  // With no drives listed, a fixed folder still gets one entry so the page has something to
  // choose; its sizes and hard links are set values, not measurements.
  if (list.empty() && fixed_folder) {
    list.push_back(nlohmann::json{
        {"id", *fixed_folder},
        {"label", ""},
        {"kind", "internal"},
        {"file_system", "other"},
        {"total_bytes", 0},
        {"free_bytes", 0},
        {"system", false},
        {"hard_links", true},
        {"recommended", true},
        {"suggested_folder", *fixed_folder},
    });
  }
  return nlohmann::json{{"drives", std::move(list)}, {"library_bytes_estimate", nullptr}};
}

}  // namespace qor_api::routes_setup
