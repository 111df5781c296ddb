#pragma once
// A failed system call, kept as its errno so callers can still tell "disk
// full" from "device error".

#include <string>
#include <string_view>
#include <system_error>

namespace qor_files::fsutil {

class SysError {
 public:
  // `what` says what was being done, e.g. "the file could not be flushed".
  SysError(int errno_value, std::string what) : errno_(errno_value), what_(std::move(what)) {}

  int errno_value() const { return errno_; }
  std::error_code error_code() const { return {errno_, std::generic_category()}; }

  // "disk_full" (as the rest of the file layer says it), "io_error",
  // "read_only", "permission_denied", "bad_descriptor", "not_supported", or
  // "system_error" for anything else.
  std::string_view code() const;
  // `what` followed by ": " and the system's text for the errno.
  std::string message() const;

 private:
  int errno_;
  std::string what_;
};

}  // namespace qor_files::fsutil
