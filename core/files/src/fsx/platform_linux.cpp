/*
 * Gives files an identity and renames them, with or without replacing the target. A rename that
 * must not replace asks the kernel for an exclusive one first and falls back to a placeholder
 * where that is not supported.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qor/files/platform.hpp"

namespace qor_files::platform {

namespace fs = std::filesystem;

// Device in bytes 0 to 7 and inode in 8 to 15, lowest byte first on every machine. A link gives
// its own identity, not that of its target.
std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileId id{};
  const auto dev = static_cast<std::uint64_t>(st.st_dev);
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  for (int i = 0; i < 8; ++i) {
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(dev >> (8 * i));
    id[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(ino >> (8 * i));
  }
  return id;
}

namespace {

// c_str() would end at the NUL, and the system call would act on a shorter path.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

bool no_replace_unsupported(std::error_code error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category())
    return false;
  const int e = error.value();
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS;
}

// Claims the target name with an exclusive create, which fails with EEXIST when something is
// there, then renames over the empty placeholder just made.
std::expected<void, SystemError> rename_over_placeholder(const fs::path& from, const fs::path& to) {
  if (has_nul(from) || has_nul(to))
    return std::unexpected(SystemError::invalid_input("NUL in path"));
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(SystemError::from_errno(errno));
  // The placeholder must be of the same kind: rename puts a folder only over an empty folder, and
  // a file only over something that is no folder.
  const bool folder = S_ISDIR(st.st_mode);
  if (folder) {
    if (::mkdir(to.c_str(), 0777) != 0) return std::unexpected(SystemError::from_errno(errno));
  } else {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(SystemError::from_errno(errno));
    ::close(fd);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved before the placeholder is removed, which may change errno.
    const int e = errno;
    if (folder) {
      ::rmdir(to.c_str());
    } else {
      ::unlink(to.c_str());
    }
    return std::unexpected(SystemError::from_errno(e));
  }
  return {};
}

std::expected<void, SystemError> rename(const fs::path& from, const fs::path& to, bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(SystemError::from_errno(errno));
    return {};
  }
  if (has_nul(from) || has_nul(to))
    return std::unexpected(SystemError::invalid_input("NUL in path"));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const auto failure = std::error_code(errno, std::generic_category());
  // Not offered by this file system (or this kernel).
  if (no_replace_unsupported(failure)) return rename_over_placeholder(from, to);
  return std::unexpected(SystemError(failure));
}

}  // namespace qor_files::platform
