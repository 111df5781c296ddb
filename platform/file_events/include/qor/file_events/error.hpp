#pragma once
// Failures of the folder-event layer. `code()` is a stable snake_case name
// fit for a log field; `message()` says the same for people, with the path
// and, for the kernel's limits, the setting that caps them.

#include <cstdint>
#include <string>
#include <string_view>

namespace qor_file_events {

enum class ErrorKind : std::uint8_t {
  watch_limit,        // the per-user number of watched folders is reached
  instance_limit,     // the per-user number of event watchers (or of open files) is reached
  not_found,          // the folder does not exist
  not_a_folder,       // the path is a file or a symbolic link
  permission_denied,  // the folder may not be read
  path_too_long,      // the path is longer than the system takes
  invalid_path,       // not an absolute path
  unmounted,          // the file system holding a watched folder was unmounted
  read_failed,        // reading events failed; no more events come
  system,             // any other failure of the operating system
};

std::string_view to_string(ErrorKind k);

class Error {
 public:
  Error(ErrorKind kind, std::string path, int os_error, std::string message);

  // Maps an errno of an operation on `path` ("watch", "read", ...) to its kind.
  static Error from_errno(int err, std::string_view operation, std::string path);

  ErrorKind kind() const { return kind_; }
  std::string_view code() const { return to_string(kind_); }
  std::string_view message() const { return message_; }
  // The folder concerned; empty when none is.
  const std::string& path() const { return path_; }
  // The errno behind it, 0 when none.
  int os_error() const { return os_error_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string path_;
  int os_error_;
  std::string message_;
};

}  // namespace qor_file_events
