#pragma once
// The file-system calls that differ between systems: the exclusive rename
// and a file's identity.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "qor/files/system_error.hpp"

namespace qor_files::platform {

// A file's identity: device number then inode number, 8 bytes each, least
// significant byte first. Equal identities are the same file.
using FileId = std::array<std::uint8_t, 16>;

// Read without following a final symbolic link; none when the path cannot
// be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

// With `replace`, the plain atomic rename. Without it, the target must not
// exist: the kernel's no-replace rename, or where the file system does not
// offer it (FUSE, some network mounts) a placeholder that claims the target
// name exclusively and is then renamed over.
std::expected<void, SystemError> rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to, bool replace);

// Whether a failure of the no-replace rename means the file system does not
// offer the call at all (rather than that it refused this rename).
bool no_replace_unsupported(std::error_code error);

// The no-replace rename for a file system without the call: a placeholder
// claims the target name exclusively and is then renamed over.
std::expected<void, SystemError> rename_over_placeholder(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

}  // namespace qor_files::platform
