#pragma once
// Small facts about the photo folder that opening it needs: how album
// folders can be made on its file system, the computer's name for the
// lock file, and the device folder renames still waiting from an earlier
// run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/library/owners/inputs.hpp"
#include "qor/library/qordir/family_json.hpp"

namespace qor_library::core {

// "copy" for a Viewer, "none" on file systems without hard links, else
// "hardlink" when a hard link made in `tmp` names the same file, "none"
// otherwise. The test files are removed again.
std::string album_folders_kind(const qor_library::qordir::FamilyJson& family,
                               const std::filesystem::path& tmp);

// The computer's name as people set it: PRETTY_HOSTNAME of the given
// machine-info file, else the host name.
std::string computer_name(const std::filesystem::path& machine_info = "/etc/machine-info");
// The PRETTY_HOSTNAME value of machine-info text; none when absent or empty.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// Exactly one ordinary path component: not empty, not "." or "..", no
// "/", ":", "\" or NUL.
bool is_one_folder_name(std::string_view name);

struct WaitingRename {
  std::string from;
  qor_library::owners::FolderOwner owner;
  qor_record::ids::PersonId person;
  bool operator==(const WaitingRename&) const = default;
};

// The renames folder-renames.json lists; an unreadable file or one of the
// wrong shape is an empty list, and bad entries are skipped.
std::vector<WaitingRename> read_waiting_renames(const std::filesystem::path& path);
std::vector<WaitingRename> parse_waiting_renames(std::string_view text);

}  // namespace qor_library::core
