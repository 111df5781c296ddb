#pragma once
// The pieces of a device folder rename that stand on their own: the name a
// folder has between the two steps of its move, and the text of the list
// of renames still waiting (folder-renames.json).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/library/core/folder_checks.hpp"

namespace qor_library::core {

// "{from}.qor-rename-{number}", beside the folder.
std::string rename_temporary_name(std::string_view from, std::size_t number);

// One compact JSON array of {"from", "owner", "person"} objects, keys in
// that order; empty text for an empty list. None when a name cannot be
// written as JSON text.
std::optional<std::string> waiting_renames_text(std::span<const WaitingRename> waiting);

}  // namespace qor_library::core
