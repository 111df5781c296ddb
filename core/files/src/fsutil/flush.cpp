/*
 * Flushes a descriptor to disk, trying the full call first and the plain call only where the full
 * one is not offered.
 */
#include "qor/files/fsutil/flush.hpp"

#include <unistd.h>

namespace qor_files::fsutil::flush {
namespace {

bool flush_not_offered(int err) {
  return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

}  // namespace

FlushCalls system_flush_calls() { return FlushCalls{&::fsync, &::fdatasync}; }

std::expected<void, SysError> sync_file_with(int fd, const FlushCalls& calls) {
  if (again_while_interrupted([&] { return calls.full(fd); }) == 0) return {};
  // Kept at once, since a later call may overwrite errno.
  int err = errno;
  // An error such as EIO ends here: a second flush could succeed although the data was already
  // lost.
  if (!flush_not_offered(err)) {
    return std::unexpected(SysError(err, "the file could not be flushed to disk"));
  }
  if (again_while_interrupted([&] { return calls.plain(fd); }) == 0) return {};
  return std::unexpected(SysError(errno, "the file could not be flushed to disk"));
}

std::expected<void, SysError> sync_file(int fd) { return sync_file_with(fd, system_flush_calls()); }

std::expected<void, SysError> sync_file_data(int fd) {
  return sync_file_with(fd, system_flush_calls());
}

}  // namespace qor_files::fsutil::flush
