#pragma once
// The inotify calls the watcher makes, behind an interface so that tests
// can fail one of them on purpose or hand it records of their own.
// Each returns what the call returns, or the negated errno.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qor_file_events::detail {

// What every watch asks the kernel to report. Symbolic links are never
// followed, files are refused (only folders get watches), and files
// already unlinked stop reporting.
std::uint32_t watch_mask();

class Kernel {
 public:
  virtual ~Kernel() = default;
  // A new non-blocking, close-on-exec inotify descriptor.
  virtual int init() = 0;
  virtual int add_watch(int fd, const std::string& path, std::uint32_t mask) = 0;
  virtual int remove_watch(int fd, int wd) = 0;
  virtual long read(int fd, std::span<std::byte> buffer) = 0;
};

std::shared_ptr<Kernel> system_kernel();

}  // namespace qor_file_events::detail
