#pragma once
// Opening things on a drive. A drive is outside input: a link on it could
// point anywhere on this computer, and a FIFO or device in a file's place
// could block a reader or do worse. So paths below a Mirror folder are
// resolved without following any link and without leaving the folder, and
// only regular files are read.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qor_roles::usb::drive_fs {

// An open file descriptor, closed with the value.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The folder at `path` (a path the caller chose; its last part is not
// followed when it is a link).
std::expected<Fd, std::error_code> open_folder(const std::filesystem::path& path);

// `rel` (parts joined by "/") resolved beneath the open folder `dir`: a link
// anywhere on the way fails with ELOOP, a way out of the folder with EXDEV.
// O_CLOEXEC is always added, and O_NOCTTY unless it is an O_PATH handle.
std::expected<Fd, std::error_code> open_beneath(int dir, const std::filesystem::path& rel,
                                                int flags, mode_t mode = 0);

// A regular file beneath `dir`, opened for reading without blocking on what
// is not one; anything else fails with EINVAL (EISDIR for a folder).
std::expected<Fd, std::error_code> open_regular_beneath(int dir, const std::filesystem::path& rel);

// The whole of an open regular file; longer than `limit` bytes fails with
// EFBIG.
std::expected<std::string, std::error_code> read_all(int fd, std::size_t limit);

}  // namespace qor_roles::usb::drive_fs
