#pragma once
// Two small files beside the backup drives' indexes in the library's cache
// folder: internal-kinds.json remembers, per drive, whether it was made on
// an internal volume (so an unplugged drive still shows its kind), and
// second-drives.json lists the drives made as second drives. Both are best
// effort: a damaged file reads as empty and a failed write loses only the
// new entry. Each is replaced whole through a temporary file, so a write
// cut short never leaves it torn.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"

namespace qor_state::drives {

using qor_files::SafeFs;
using qor_library::core::Library;

inline constexpr std::string_view kInternalKindsFile = "internal-kinds.json";
inline constexpr std::string_view kSecondDrivesFile = "second-drives.json";

// The folder `drives` in the library's cache folder.
std::filesystem::path drives_folder(const Library& library);

// The readers' rules over the files' bytes as read: the kind under the
// drive's key, and the marks (empty unless the whole text is one array of
// strings); the compact text the marks are written as.
std::optional<bool> internal_kind_in(std::string_view bytes, std::string_view drive);
std::vector<std::string> second_drive_tags_in(std::string_view bytes);
std::string second_drive_tags_text(const std::vector<std::string>& tags);

// The remembered kind of a drive; none when the file, its object or a bool
// under the drive's key is missing.
std::optional<bool> recalled_internal(const std::filesystem::path& drives_folder,
                                      std::string_view drive);
// Writes the kind unless it is remembered already; never fails.
void remember_internal(const SafeFs& fs, const std::filesystem::path& drives_folder,
                       std::string_view drive, bool internal);

// The marked drives in the order they were added; empty when the file is
// not one JSON array of strings with only white space after it.
std::vector<std::string> read_second_drive_tags(const std::filesystem::path& drives_folder);
std::vector<std::string> read_second_drive_tags(const Library& library);
// Adds the drive unless it is marked; a failed write is logged, never
// reported.
void write_second_drive_tag(const SafeFs& fs, const std::filesystem::path& drives_folder,
                            std::string_view drive);
void write_second_drive_tag(const Library& library, std::string_view drive);

}  // namespace qor_state::drives
