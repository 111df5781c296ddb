#pragma once
// The file-system calls that differ between systems: the exclusive rename
// and a file's identity.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "qor/index/fsx/system_error.hpp"

namespace qor_index::fsx::platform {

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
std::expected<void, SystemError> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                        bool replace);

// The no-replace system call, replaceable so the fallback can be tried on a
// file system that offers the call.
using RenameNoReplaceCall = int (*)(const char* from, const char* to);
int system_rename_noreplace(const char* from, const char* to);
std::expected<void, SystemError> rename_with(const std::filesystem::path& from, const std::filesystem::path& to,
                                             bool replace, RenameNoReplaceCall noreplace);

}  // namespace qor_index::fsx::platform
