#pragma once
// Reading a whole small file that anyone may have replaced: a folder or a
// pipe in its place must give an error, never a read that waits forever.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace qor_library::incoming::detail {

// The file's bytes; none when it does not exist. Anything but a regular
// file, a read failure, or more than `limit` bytes is an error.
std::expected<std::optional<std::string>, std::error_code> read_regular(
    const std::filesystem::path& path,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// At most `max` bytes from the start of the file; none when it does not
// exist.
std::expected<std::optional<std::string>, std::error_code> read_head(
    const std::filesystem::path& path, std::size_t max);

// At most `max` bytes from the end of the file, and whether they start at
// its beginning; none when it does not exist.
std::expected<std::optional<std::pair<std::string, bool>>, std::error_code> read_tail(
    const std::filesystem::path& path, std::size_t max);

}  // namespace qor_library::incoming::detail
