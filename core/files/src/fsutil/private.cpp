/*
 * Makes folders and opens files that must belong to the effective user. Both folder checks go
 * through made_and_owned, which creates what is missing and then judges the last folder itself;
 * private_folder also takes away the rights of group and others. open_private opens first and
 * judges the descriptor afterwards, so the file that was checked is the file the caller gets.
 */
#include "qor/files/fsutil/private.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qor_files::fsutil {

namespace fs = std::filesystem;

namespace {

// Makes the missing folders (0700) and checks that `folder` is this user's
// own folder; its status in `st`.
std::expected<void, SysError> made_and_owned(const fs::path& folder, struct stat& st) {
  if (auto made = make_folders(folder); !made) return made;
  // make_folders also accepts EEXIST for a file or a link, so the type is asked here. lstat does
  // not follow a link in the last place, and a link to a folder therefore fails S_ISDIR.
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(
        SysError(errno, "the folder " + folder.string() + " could not be looked at"));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        SysError(ENOTDIR, "the folder " + folder.string() + " is a link or a file"));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        SysError(EPERM, "the folder " + folder.string() + " belongs to another user"));
  }
  return {};
}

}  // namespace

std::expected<void, SysError> make_folders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // The root always exists, and a trailing slash gives an empty last part; neither needs a
    // mkdir.
    if (part.empty() || part == "/") continue;
    // mkdir's mode passes through the umask, which can only take bits
    // away from 0700.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(
          SysError(errno, "the folder " + partial.string() + " could not be made"));
  }
  return {};
}

std::expected<void, SysError> private_folder(const fs::path& folder) {
  struct stat st {};
  if (auto owned = made_and_owned(folder, st); !owned) return owned;
  // For a folder of mode 0755 the mask leaves 055, so it is set to 0700; one of 0700 leaves 0 and
  // chmod is skipped.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(
        SysError(errno, "the folder " + folder.string() + " could not be closed to other users"));
  }
  return {};
}

// Checks type and owner only; the mode of a folder that already existed stays as it is.
std::expected<void, SysError> own_folder(const fs::path& folder) {
  struct stat st {};
  return made_and_owned(folder, st);
}

// The caller owns the returned descriptor. With O_NOFOLLOW a link at the name fails the open.
std::expected<int, SysError> open_private(const fs::path& file, int flags) {
  // Non-blocking for the open only: a pipe planted at the name must not
  // hold the caller.
  int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0)
    return std::unexpected(SysError(errno, "the file " + file.string() + " could not be opened"));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    err = EPERM;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    err = errno;
  } else if ((flags & O_NONBLOCK) == 0 &&
             ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return std::unexpected(
        SysError(err, "the file " + file.string() + " is not a private file of this user"));
  }
  return fd;
}

}  // namespace qor_files::fsutil
