/*
 * Turns an errno and the operation that met it into an error with a kind for programs and a
 * sentence for people. `from_errno` builds the text from the operation and the path, and for the
 * two inotify limits adds the value currently read from /proc.
 */
#include "qor/file_events/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace qor_file_events {
namespace {

// The current value of an inotify limit, for the message; empty when unknown.
std::string limit_value(const char* name) {
  std::ifstream in(fmt::format("/proc/sys/fs/inotify/{}", name));
  std::string v;
  // An unreadable setting adds nothing; a value of 8192 gives ` = 8192`, which fits right behind
  // the setting's name in the message.
  if (!(in >> v)) return {};
  return fmt::format(" = {}", v);
}

}  // namespace

std::string_view to_string(ErrorKind k) {
  switch (k) {
    case ErrorKind::watch_limit: return "watch_limit";
    case ErrorKind::instance_limit: return "instance_limit";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::not_a_folder: return "not_a_folder";
    case ErrorKind::permission_denied: return "permission_denied";
    case ErrorKind::path_too_long: return "path_too_long";
    case ErrorKind::invalid_path: return "invalid_path";
    case ErrorKind::unmounted: return "unmounted";
    case ErrorKind::read_failed: return "read_failed";
    case ErrorKind::system: return "system";
  }
  // Reached only by a value outside the enumeration. With no `default` above, a compiler can warn
  // of a kind left out.
  return "system";
}

Error::Error(ErrorKind kind, std::string path, int os_error, std::string message)
    : kind_(kind), path_(std::move(path)), os_error_(os_error), message_(std::move(message)) {}

Error Error::from_errno(int err, std::string_view operation, std::string path) {
  // Built before `path` is moved into the result; the messages use this copy, for example `watch
  // /a`.
  std::string where = path.empty() ? std::string(operation) : fmt::format("{} {}", operation, path);
  switch (err) {
    // inotify reports a used-up watch limit with the errno otherwise known for a full disk.
    case ENOSPC:
      return {
          ErrorKind::watch_limit, std::move(path), err,
          fmt::format("{}: the limit on watched folders (fs.inotify.max_user_watches{}) is reached",
                      where, limit_value("max_user_watches"))};
    case EMFILE:
    case ENFILE:
      return {ErrorKind::instance_limit, std::move(path), err,
              fmt::format(
                  "{}: the limit on event watchers (fs.inotify.max_user_instances{}) or on open "
                  "files is reached",
                  where, limit_value("max_user_instances"))};
    case ENOENT:
      return {ErrorKind::not_found, std::move(path), err, fmt::format("{}: no such folder", where)};
    // A symbolic link ends here too, because the watch mask accepts only folders and does not
    // follow links.
    case ENOTDIR:
      return {ErrorKind::not_a_folder, std::move(path), err,
              fmt::format("{}: not a folder (symbolic links are not followed)", where)};
    case EACCES:
    case EPERM:
      return {ErrorKind::permission_denied, std::move(path), err,
              fmt::format("{}: permission denied", where)};
    case ENAMETOOLONG:
      return {ErrorKind::path_too_long, std::move(path), err,
              fmt::format("{}: the path is too long", where)};
    default:
      return {ErrorKind::system, std::move(path), err,
              fmt::format("{}: {} (os error {})", where, std::strerror(err), err)};
  }
}

}  // namespace qor_file_events
