#pragma once
// The Linux Trash, laid out the way desktop file managers read it: a
// trashed file goes to "files/" of a Trash folder and a ".trashinfo" file
// of the same name in "info/" tells the file manager where it came from, so
// that it can be restored.

#include <expected>
#include <filesystem>
#include <optional>

#include "qor/files/trash/trash.hpp"

namespace qor_files::trash::platform {

// The home Trash from the environment: $XDG_DATA_HOME/Trash, or
// $HOME/.local/share/Trash; none when HOME is unset or empty.
std::optional<std::filesystem::path> home_trash();
// The same from given values (empty: unset).
std::optional<std::filesystem::path> home_trash_from(std::string_view home,
                                                     std::string_view xdg_data_home);

// The Trash folder for the file at `path`, judged by the real folder it
// lies in (links followed): the home Trash when the file is on its volume,
// otherwise, at the top of the file's volume (its mount point), "UID" in an
// administrator's sticky ".Trash" folder or else ".Trash-UID". An existing
// Trash folder serves only when it is our own real folder, never a link; a
// missing one when it can be made. None when no Trash serves.
std::optional<std::filesystem::path> trash_dir_for(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& home_trash);

bool available(const std::filesystem::path& folder);
bool available_with(const std::filesystem::path& folder,
                    const std::optional<std::filesystem::path>& home_trash);

std::expected<Moved, SystemError> move_to_trash(const std::filesystem::path& path);
std::expected<Moved, SystemError> move_to_trash_with(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& home_trash);

}  // namespace qor_files::trash::platform
