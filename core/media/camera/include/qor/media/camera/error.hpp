#pragma once
// The failures of reading a camera or card: what kind of I/O failure it was
// (callers tell a missing folder from a silent camera by it) and its text.

#include <string>
#include <string_view>

namespace qor_media::camera {

enum class IoKind : unsigned char {
  NotFound,
  InvalidInput,
  TimedOut,
  UnexpectedEof,
  PermissionDenied,
  Other,
};

class CameraError {
 public:
  CameraError(IoKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // From an errno value, with the operation and path in the text.
  static CameraError from_errno(int err, std::string_view what);

  IoKind kind() const { return kind_; }
  // "not_found", "invalid_input", "timed_out", "unexpected_eof",
  // "permission_denied" or "io".
  std::string_view code() const;
  std::string_view message() const { return text_; }

 private:
  IoKind kind_;
  std::string text_;
};

}  // namespace qor_media::camera
