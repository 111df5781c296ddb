#include "qor/library/qordir/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

namespace qor_library::qordir {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

}  // namespace

Result<FolderLock> FolderLock::acquire(const QorPaths& paths, const qor_files::SafeFs& sfs,
                                       const qor_record::ids::DeviceId& me, std::string_view host,
                                       std::uint64_t started_ms) {
  const fs::path& path = paths.lock;
  // The folder may sit on a shared volume: a link planted in the lock's
  // place must not lead the rewrite below to another file, and a pipe or
  // device must not be opened as one. A tool this process starts must not
  // inherit the lock either. Nothing is truncated here: a previous holder's
  // content stays until the lock is won.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(IndexError::io("open", path, errno_code(errno)));
  // Owns the file from here: every failure below closes it, which also
  // gives up the lock once it is taken.
  FolderLock held(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(IndexError::io("open", path, errno_code(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IndexError::io("open", path, errno_code(EINVAL)));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IndexError::io("open", path, errno_code(errno)));
  }

  // The lock of the open file, not of the process: a second open file in
  // this process is refused as well, and closing the file releases it.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(IndexError(IndexError::Locked{}));
    return std::unexpected(IndexError::io("lock", path, errno_code(errno)));
  }

  std::string text;
  try {
    nlohmann::ordered_json holder = nlohmann::ordered_json::object();
    holder["v"] = kDocVersion;
    holder["device"] = me.text();
    holder["host"] = std::string(host);
    holder["pid"] = static_cast<std::uint32_t>(::getpid());
    holder["started_ms"] = started_ms;
    text = holder.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IndexError::json(path, e.what()));
  }
  if (auto r = sfs.rewrite_open(fd, path, text); !r) return std::unexpected(r.error());
  return held;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

int FolderLock::into_fd() && { return std::exchange(fd_, -1); }

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

}  // namespace qor_library::qordir
