/*
 * Wraps file descriptors in an owner that closes them and opens paths below a folder handle
 * without following links. The kernel does the resolving through openat2, so no link swapped in
 * halfway can lead outside the folder. Failures come back as the plain errno, which callers use to
 * tell cases apart.
 */
#include "qor/roles/usb/drive_fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qor_roles::usb::drive_fs {

namespace {

std::error_code sys(int e) { return {e, std::generic_category()}; }

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::expected<Fd, std::error_code> open_folder(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sys(errno));
  return Fd(fd);
}

std::expected<Fd, std::error_code> open_beneath(int dir, const std::filesystem::path& rel,
                                                int flags, mode_t mode) {
  // Must start zeroed: openat2 refuses a mode without O_CREAT.
  open_how how{};
  // A path handle takes no other flags.
  const int extra = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  how.flags = static_cast<std::uint64_t>(flags | extra);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    // EAGAIN means that a rename or mount raced with the lookup, so it is tried again like an
    // interrupted call.
    fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return std::unexpected(sys(errno));
  return Fd(static_cast<int>(fd));
}

std::expected<Fd, std::error_code> open_regular_beneath(int dir, const std::filesystem::path& rel) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the type is then checked on the open handle
  // itself.
  auto fd = open_beneath(dir, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(sys(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(sys(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(sys(EINVAL));
  return fd;
}

std::expected<std::string, std::error_code> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys(errno));
    }
    if (n == 0) break;
    // Checked before appending, so exactly `limit` bytes still pass and one more gives EFBIG.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(sys(EFBIG));
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace qor_roles::usb::drive_fs
