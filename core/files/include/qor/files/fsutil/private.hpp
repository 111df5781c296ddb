#pragma once
// Folders and files that belong to this user alone: the app's own data
// (its settings, its log) is made 0700 and 0600 whatever the umask, never
// reached through a link, and never kept in a folder of another user, who
// could otherwise read it or plant a link that turns our writes onto a file
// of their choosing.

#include <expected>
#include <filesystem>

#include "qor/files/fsutil/error.hpp"

namespace qor_files::fsutil {

// Makes `folder` and its missing parents, each new one 0700 whatever the
// umask; one that is there already is left as it is. The keys folder's
// checks start with it too.
std::expected<void, SysError> make_folders(const std::filesystem::path& folder);

// Makes `folder` and its missing parents, each new one 0700. `folder`
// itself must then be a folder (not a link to one) owned by this user; when
// it is open to others it is closed to them. Fails with ENOTDIR for a link
// or a file in its place, EPERM for another user's folder.
std::expected<void, SysError> private_folder(const std::filesystem::path& folder);

// As `private_folder`, but a folder that was there already keeps its mode:
// for a folder the program was given rather than made for itself, which
// others may have good reason to read.
std::expected<void, SysError> own_folder(const std::filesystem::path& folder);

// Opens `file` with `flags` (O_CREAT makes it 0600) without following a
// link at its name and without handing the descriptor to programs started
// later. Only a regular file of this user is kept open, closed to others
// when it was not; the descriptor.
std::expected<int, SysError> open_private(const std::filesystem::path& file, int flags);

}  // namespace qor_files::fsutil
