/*
 * Turns a stored errno into a stable code for programs and a readable message for people; several
 * errno values can share one code.
 */
#include "qor/fsutil/error.hpp"

#include <cerrno>
#include <cstring>

namespace qor_fsutil {

std::string SysError::code() const {
  switch (errno_) {
    case ENOSPC:
    case EDQUOT:
      return "no_space";
    case EIO:
      return "io_error";
    case EROFS:
      return "read_only";
    case EACCES:
    case EPERM:
      return "permission_denied";
    case EBADF:
      return "bad_descriptor";
    case EINVAL:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    // Where both names have the same number, as on Linux, a second case label would not compile.
    case EOPNOTSUPP:
#endif
    case ENOSYS:
      return "not_supported";
    default:
      return "system_error";
  }
}

std::string SysError::message() const {
  // strerror texts start with a capital ("Input/output error"); the
  // project's messages are lower case throughout.
  std::string sys = std::error_code(errno_, std::generic_category()).message();
  if (!sys.empty() && sys[0] >= 'A' && sys[0] <= 'Z') sys[0] = static_cast<char>(sys[0] - 'A' + 'a');
  // An EIO during "write" reads "write: input/output error".
  return what_ + ": " + sys;
}

}  // namespace qor_fsutil
