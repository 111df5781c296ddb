#pragma once
// The family record folders that this family's backup drives carry on a
// volume, where a family restored from drives finds its record.

#include <filesystem>
#include <string_view>
#include <vector>

#include "qor/roles/usb_runs/usb_mirrors.hpp"

namespace qor_state::drives {

// The `log` folder of every Mirror folder on the volume whose mirror.json
// names exactly this family and genesis, in the order found, each once.
std::vector<std::filesystem::path> family_log_folders_on(
    const qor_roles::usb_runs::MountInfo& volume, std::string_view family,
    std::string_view genesis);

}  // namespace qor_state::drives
