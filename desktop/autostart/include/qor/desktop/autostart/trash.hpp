#pragma once
// Whether an executable lies in a Trash: a folder `.Trash-<uid>` or `.Trash`
// on its path (a removable disk's or the home's), or anything under
// `$XDG_DATA_HOME/Trash/`.

#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace qor_desktop::autostart {

bool in_trash(const std::filesystem::path& exe, uid_t uid,
              const std::optional<std::filesystem::path>& data_home);

}  // namespace qor_desktop::autostart
