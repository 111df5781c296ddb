#pragma once
// Reading the carry folder, shared by its listings and its changes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/library/core/carry.hpp"

namespace qor_library::core::carry {

// The entries of a folder; none when it cannot be listed.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder);
// The entries of the carry folder named by a device ID text that are
// folders, in listing order.
std::vector<std::pair<DeviceId, std::filesystem::path>> device_folders(
    const std::filesystem::path& carry);
// A file of at most 1 MiB, whole.
std::optional<std::string> read_small(const std::filesystem::path& path);
// The name up to its first ".", or the whole name.
std::string_view before_first_dot(std::string_view name);

}  // namespace qor_library::core::carry
