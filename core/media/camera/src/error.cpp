/*
 * Builds camera errors from errno values and gives each kind a short text code.
 */
#include "qor/media/camera/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qor_media::camera {

CameraError CameraError::from_errno(int err, std::string_view what) {
  IoKind kind = IoKind::Other;
  // An errno not listed here, such as EIO, stays Other and keeps its detail in the message alone.
  if (err == ENOENT || err == ENOTDIR) kind = IoKind::NotFound;
  if (err == EACCES || err == EPERM) kind = IoKind::PermissionDenied;
  if (err == ETIMEDOUT) kind = IoKind::TimedOut;
  return {kind, fmt::format("{}: {}", what, std::strerror(err))};
}

std::string_view CameraError::code() const {
  switch (kind_) {
    case IoKind::NotFound: return "not_found";
    case IoKind::InvalidInput: return "invalid_input";
    case IoKind::TimedOut: return "timed_out";
    case IoKind::UnexpectedEof: return "unexpected_eof";
    case IoKind::PermissionDenied: return "permission_denied";
    case IoKind::Other: break;
  }
  // Other ends up here, as would a value outside the enumerators.
  return "io";
}

}  // namespace qor_media::camera
