/*
 * Finds the log folders of one family on a volume, keeping mirror folders whose family and genesis
 * both match and listing a shared log folder once, in the order found.
 */
#include "qor/state/drives/record_folders.hpp"

#include <algorithm>

#include "qor/roles/usb/layout.hpp"

namespace qor_state::drives {

std::vector<std::filesystem::path> family_log_folders_on(
    const qor_roles::usb_runs::MountInfo& volume, std::string_view family,
    std::string_view genesis) {
  std::vector<std::filesystem::path> out;
  for (const auto& [layout, doc] : qor_roles::usb::find_mirror_folders(volume.path)) {
    if (doc.family != family || doc.genesis != genesis) continue;
    if (std::ranges::find(out, layout.log) == out.end()) out.push_back(layout.log);
  }
  return out;
}

}  // namespace qor_state::drives
