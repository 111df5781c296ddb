#pragma once
// config.json in the app-data folder: this computer's pointer to its photo
// folder (which folder, which device, which set-up of it) and the terms the
// user accepted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "qor/files/safe_fs.hpp"
#include "qor/library/qordir/json_file.hpp"

namespace qor_library::qordir {

inline constexpr std::string_view kAppConfigFile = "config.json";

struct AppConfig {
  std::string main_folder;
  // The text form of this computer's device.
  std::string device;
  // The "folder_instance" of the folder's family.json.
  std::string folder_instance;
  std::optional<std::string> terms_version;
  std::optional<std::uint64_t> terms_accepted_ms;
  // Members a newer version wrote, kept as read and written back.
  nlohmann::json unknown{};

  // The accepted version and when, only when both are known.
  std::optional<std::pair<std::string, std::uint64_t>> terms() const;

  static std::optional<AppConfig> from_json(const nlohmann::json& value);
  bool operator==(const AppConfig&) const = default;
};

// "v" first; the terms members only when present; then the unknown ones.
void to_json(nlohmann::ordered_json& out, const AppConfig& config);

// The app-data folder: $XDG_DATA_HOME/quorrel, else
// $HOME/.local/share/quorrel; none when neither is set to an absolute path.
std::optional<std::filesystem::path> app_data_folder();
// The same from given values (empty: unset).
std::optional<std::filesystem::path> app_data_folder_from(std::string_view home,
                                                          std::string_view xdg_data_home);

// Makes the app-data folder this user's alone (0700, new parents too), or
// checks the one there: a link in its place or another user's folder is
// refused ("create folder" failing with ENOTDIR or EPERM).
Result<void> make_app_data_folder(const std::filesystem::path& folder);

// Replaces a JSON file of the app-data folder durably, as
// `SafeFs::write_json` does, readable by this user only (0600).
Result<void> write_app_data_json(const qor_files::SafeFs& sfs, const std::filesystem::path& path,
                                 const nlohmann::ordered_json& doc);

// The folder's config.json; none when there is none.
Result<std::optional<AppConfig>> read_app_config(const std::filesystem::path& folder);
// Creates the folder when needed (first start) and replaces config.json.
Result<void> write_app_config(const std::filesystem::path& folder, const AppConfig& config,
                              const qor_files::SafeFs& sfs);
// Records the accepted terms in config.json. Without a config.json there
// is no folder to tie them to yet: nothing is written.
Result<void> write_terms(const std::filesystem::path& folder, std::string_view version,
                         std::uint64_t accepted_ms, const qor_files::SafeFs& sfs);

// "YYYY-MM-DD" in form only: ASCII digits and two hyphens; the calendar is
// not consulted.
bool is_terms_version(std::string_view text);

}  // namespace qor_library::qordir
