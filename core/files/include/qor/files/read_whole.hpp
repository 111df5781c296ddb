#pragma once
// Small files of the program's own (caches, node files, reports) read whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qor_files {

// The file's bytes; none when it is missing, not a regular file (a folder in
// its place included) or cannot be read to its end. Callers treat none as
// they treat a damaged file.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& file);

}  // namespace qor_files
