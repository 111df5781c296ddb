#pragma once
// One writer per Mirror drive at a time, across threads, processes and
// computers: an exclusive lock without waiting on the open file
// .qor/lock, which also names the device, process and time that took it.

#include <expected>
#include <filesystem>

#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/usb/error.hpp"

namespace qor_roles::usb {

class DriveLock {
 public:
  // The lock is per open file description (flock), so two calls in one
  // process exclude each other just as two processes do. Steps of the
  // index errors: "open" (also for a lock file that is a link or no
  // regular file), "lock" and "write"; a held lock is already_copying.
  static std::expected<DriveLock, MirrorError> acquire(const std::filesystem::path& lock_file,
                                                       const qor_files::SafeFs& fs,
                                                       const qor_clock::Clock& clock,
                                                       const qor_record::ids::DeviceId& device);

  DriveLock(DriveLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DriveLock& operator=(DriveLock&& o) noexcept;
  DriveLock(const DriveLock&) = delete;
  DriveLock& operator=(const DriveLock&) = delete;
  // Closing the file releases the lock; the file stays.
  ~DriveLock();

 private:
  explicit DriveLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qor_roles::usb
