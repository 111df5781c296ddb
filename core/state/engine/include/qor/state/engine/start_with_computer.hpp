#pragma once
// start-with-computer.json in the app-data folder: whether the app starts
// when the person signs in. A missing, damaged or foreign file reads as on.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor_state::start_with_computer {

inline constexpr std::string_view kFile = "start-with-computer.json";

bool read(const std::filesystem::path& app_data);
// {"v":1,"on":on}, the file's whole content.
nlohmann::ordered_json to_json(bool on);

}  // namespace qor_state::start_with_computer
