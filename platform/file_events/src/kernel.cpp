/*
 * Passes the inotify calls straight to the system, turning a failure into the negated errno so
 * that callers read one number and need not look at `errno`.
 */
#include "kernel.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace qor_file_events::detail {
namespace {

class SystemKernel final : public Kernel {
 public:
  int init() override {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int add_watch(int fd, const std::string& path, std::uint32_t mask) override {
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    return wd < 0 ? -errno : wd;
  }
  int remove_watch(int fd, int wd) override { return ::inotify_rm_watch(fd, wd) < 0 ? -errno : 0; }
  // With nothing queued the non-blocking descriptor gives -EAGAIN, which is no failure.
  long read(int fd, std::span<std::byte> buffer) override {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    return n < 0 ? -errno : static_cast<long>(n);
  }
};

}  // namespace

std::uint32_t watch_mask() {
  return IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
         IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
}

std::shared_ptr<Kernel> system_kernel() {
  // Created on the first call and shared; the object has no state of its own, so watchers can use
  // it together.
  static const std::shared_ptr<Kernel> k = std::make_shared<SystemKernel>();
  return k;
}

}  // namespace qor_file_events::detail
