#pragma once
// relay.json in the app-data folder: the relay server this computer goes
// through when a family device cannot be reached directly, and the
// certificate anchors a family's own relay may chain to. There is no
// relay of our own making: no file, an empty address or a damaged file is
// local-only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/files/safe_fs.hpp"

namespace qor_state::relay_setting {

inline constexpr std::string_view kFile = "relay.json";

struct RelaySetting {
  // The address as it was given; the run loop's relay sync parses it and
  // records a block when it cannot be used. Empty: local-only.
  std::string url;
  // A PEM file of anchors beside the system's store; always absolute.
  std::optional<std::filesystem::path> anchors;

  friend bool operator==(const RelaySetting&, const RelaySetting&) = default;
};

// The file's bytes read: {"v":1,"url":text[,"anchors":absolute path]}; any
// other content reads as local-only, and an anchors entry that is not an
// absolute path is left out.
RelaySetting parse(std::string_view bytes);
// The file of the app-data folder; missing or unreadable reads as local-only.
RelaySetting read(const std::filesystem::path& app_data);
// The file's whole content.
nlohmann::ordered_json to_json(const RelaySetting& setting);
// Replaces the file durably (the folder made when missing).
qor_files::Result<void> write(const qor_files::SafeFs& sfs, const std::filesystem::path& app_data,
                              const RelaySetting& setting);

}  // namespace qor_state::relay_setting
