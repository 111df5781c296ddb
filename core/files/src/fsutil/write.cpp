/*
 * Writes a whole buffer to a descriptor, going on after each short write until nothing is left.
 */
#include "qor/files/fsutil/write.hpp"

#include <unistd.h>

#include <cerrno>

#include "qor/files/fsutil/flush.hpp"

namespace qor_files::fsutil {

std::expected<void, SysError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        flush::again_while_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(SysError(errno, "the file could not be written"));
    // A write of 0 bytes sets no errno and makes no progress, so it ends as EIO instead of looping
    // forever.
    if (n == 0) return std::unexpected(SysError(EIO, "the file could not be written"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qor_files::fsutil
