#pragma once
// A plain system failure: the system's error, and for the few failures that
// are ours rather than the system's ("no Trash folder on this disk") a text
// of our own that replaces the system's words.

#include <string>
#include <string_view>
#include <system_error>

namespace qor_files {

class SystemError {
 public:
  SystemError(std::error_code error) : error_(error) {}  // NOLINT: a system error is a SystemError
  SystemError(std::error_code error, std::string text) : error_(error), text_(std::move(text)) {}

  static SystemError from_errno(int e) {
    return SystemError(std::error_code(e, std::generic_category()));
  }
  // A failure of kind "other" with only our text.
  static SystemError other(std::string text) {
    return SystemError(std::make_error_code(std::errc::operation_not_permitted), std::move(text));
  }
  static SystemError invalid_input(std::string text) {
    return SystemError(std::make_error_code(std::errc::invalid_argument), std::move(text));
  }

  std::error_code error() const { return error_; }
  bool has_text() const { return !text_.empty(); }
  // "not_found", "already_exists", "permission_denied", "disk_full",
  // "invalid_input", "other" (a failure of ours) or "io_error".
  std::string_view code() const;
  std::string message() const { return text_.empty() ? error_.message() : text_; }

 private:
  std::error_code error_;
  std::string text_;
};

}  // namespace qor_files
