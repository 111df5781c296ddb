/*
 * Sorts a system error into a short code, from the error value alone unless the error carries its
 * own text.
 */
#include "qor/files/system_error.hpp"

#include "qor/files/error.hpp"

namespace qor_files {

std::string_view SystemError::code() const {
  // With its own text, even a full disk or a missing file reads as other.
  if (!text_.empty()) {
    return error_ == std::errc::invalid_argument ? "invalid_input" : "other";
  }
  if (error_ == std::errc::no_such_file_or_directory) return "not_found";
  if (error_ == std::errc::file_exists) return "already_exists";
  if (error_ == std::errc::permission_denied || error_ == std::errc::operation_not_permitted)
    return "permission_denied";
  if (qor_files::error::is_disk_full(error_)) return "disk_full";
  if (error_ == std::errc::invalid_argument) return "invalid_input";
  return "io_error";
}

}  // namespace qor_files
