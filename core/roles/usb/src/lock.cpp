/*
 * Lets one holder at a time copy to a drive, by keeping an flock on a lock file for the life of a
 * DriveLock. acquire() opens the file, checks that it is a regular one, takes the lock without
 * waiting and only then writes who holds it. Closing the descriptor releases the lock; the file
 * stays behind, so its presence alone means nothing.
 */
#include "qor/roles/usb/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "qor/roles/usb/drive_fs.hpp"

namespace qor_roles::usb {

namespace fs = std::filesystem;

DriveLock& DriveLock::operator=(DriveLock&& o) noexcept {
  if (this != &o) {
    // This releases a lock already held. Setting the source to -1 below keeps its destructor from
    // closing the descriptor taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DriveLock::~DriveLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DriveLock, MirrorError> DriveLock::acquire(const fs::path& lock_file,
                                                         const qor_files::SafeFs& fs,
                                                         const qor_clock::Clock& clock,
                                                         const qor_record::ids::DeviceId& device) {
  auto open_failed = [&](std::error_code ec) {
    return std::unexpected(MirrorError(IndexError::io("open", lock_file, ec)));
  };
  // The lock line is written into whatever the name opens: a link there
  // would let it overwrite a file elsewhere, a device would be written to.
  auto folder = drive_fs::open_folder(lock_file.parent_path());
  if (!folder) return open_failed(folder.error());
  const std::string name = lock_file.filename().string();
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return open_failed(sys(S_ISLNK(st.st_mode) ? ELOOP : EINVAL));
  int raw = -1;
  do {
    raw = ::openat(folder->get(), name.c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return open_failed(sys(errno));
  // From here lock owns raw, so every failing return below closes it.
  DriveLock lock(raw);
  // Tested again on the open descriptor, as the name may have come to mean another file since
  // fstatat.
  if (::fstat(raw, &st) != 0) return open_failed(sys(errno));
  if (!S_ISREG(st.st_mode)) return open_failed(sys(EINVAL));

  int r = -1;
  do {
    r = ::flock(raw, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(MirrorError::already_copying());
    return std::unexpected(MirrorError(IndexError::io("lock", lock_file, sys(errno))));
  }

  // Written only once the lock is held, so a process that loses cannot overwrite the holder's
  // line.
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["v"] = 1;
  line["device"] = device.text();
  line["pid"] = static_cast<std::int64_t>(::getpid());
  line["started_ms"] = clock.wall_ms();
  std::string text = line.dump();
  text.push_back('\n');
  // Writes through the locked descriptor. Replacing the file by rename would leave the lock on the
  // old inode and let a second process lock the new one.
  if (auto w = fs.rewrite_open(raw, lock_file, text); !w)
    return std::unexpected(MirrorError(w.error()));
  return lock;
}

}  // namespace qor_roles::usb
