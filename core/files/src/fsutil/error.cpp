#include "qor/files/fsutil/error.hpp"

#include <cerrno>
#include <cstring>

#include "qor/files/error.hpp"

namespace qor_files::fsutil {

std::string_view SysError::code() const {
  // One word for a full disk across the file layer.
  if (qor_files::error::is_disk_full(error_code())) return "disk_full";
  switch (errno_) {
    case EIO: return "io_error";
    case EROFS: return "read_only";
    case EACCES:
    case EPERM: return "permission_denied";
    case EBADF: return "bad_descriptor";
    case EINVAL:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS: return "not_supported";
    default: return "system_error";
  }
}

std::string SysError::message() const {
  // strerror texts start with a capital ("Input/output error"); the
  // project's messages are lower case throughout.
  std::string sys = std::error_code(errno_, std::generic_category()).message();
  if (!sys.empty() && sys[0] >= 'A' && sys[0] <= 'Z')
    sys[0] = static_cast<char>(sys[0] - 'A' + 'a');
  return what_ + ": " + sys;
}

}  // namespace qor_files::fsutil
