#pragma once
// The one way to push a file's bytes to stable storage.
//
// Linux has no separate "full flush" request: `fsync` already asks the
// device to empty its write cache, so it is the first step, and `fdatasync`
// is the plain fallback for descriptors whose file system refuses `fsync`.
// Both entry points run the same steps, so a caller that only needs the
// data gets exactly the durability of one that needs the metadata too.
//
// Only a refusal ("not offered": EINVAL, ENOTSUP, EOPNOTSUPP, ENOSYS) moves
// on to the fallback. Any other failure of the first step is returned as
// is: after a write-back error Linux reports the error once and clears it,
// so a second flush could succeed although the data never reached the disk.

#include <cerrno>
#include <expected>
#include <type_traits>
#include <utility>

#include "qor/files/fsutil/error.hpp"

namespace qor_files::fsutil::flush {

// Runs `call` again while it fails with -1 and errno EINTR; returns its
// first other outcome with errno as that call left it.
template <class Call>
auto again_while_interrupted(Call&& call) -> std::invoke_result_t<Call&> {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// Flushes an open file to stable storage.
std::expected<void, SysError> sync_file(int fd);
// The same steps as `sync_file`, for callers that only need the file's data.
std::expected<void, SysError> sync_file_data(int fd);

// The two system calls used, replaceable so the retry and fallback order can
// be checked without a file system that misbehaves.
struct FlushCalls {
  int (*full)(int fd);   // the full flush to the device
  int (*plain)(int fd);  // the fallback when the full flush is not offered
};
FlushCalls system_flush_calls();
std::expected<void, SysError> sync_file_with(int fd, const FlushCalls& calls);

}  // namespace qor_files::fsutil::flush
