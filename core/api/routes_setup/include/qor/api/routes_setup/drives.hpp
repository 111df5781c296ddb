#pragma once
// The drives first start offers for the library, with the one it
// recommends and a suggested folder on each.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/library/volume/volume.hpp"

namespace qor_api::routes_setup {

using qor_library::volume::Drive;

// The position in `drives` of the internal drive with hard links that has
// the most free bytes; at equal room a drive that is not the system drive
// goes first, and of two alike the later one. None when no drive is
// internal with hard links.
std::optional<std::size_t> recommended_drive(const std::vector<Drive>& drives);

// The drive list's answer: {"drives": [...], "library_bytes_estimate":
// null}, one object per drive in list order. `fixed_folder`, the library
// folder the engine start fixed, is recommended and suggested on the drive
// holding it.
nlohmann::json drives_json(const std::vector<Drive>& drives,
                           const std::optional<std::string>& fixed_folder);

}  // namespace qor_api::routes_setup
