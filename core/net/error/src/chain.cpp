/*
 * Turns errors into links and folds a chain of links into one line of text. Each link_of overload
 * pairs an error's message with its OS error code, and error_chain_text walks the links once,
 * growing the text and gathering the operating-system kinds beside it for the closing brackets.
 * The kind names come from a fixed errno table through io_kind_name.
 */
#include "qor/net/error/chain.hpp"

#include <cerrno>
#include <vector>

#include <algorithm>

namespace qor_net::error {

namespace {

struct KindRow {
  int errno_value;
  std::string_view name;
};

// Linux errno values and the I/O error kinds they stand for.
constexpr KindRow kKinds[] = {
    {EPERM, "PermissionDenied"},
    {EACCES, "PermissionDenied"},
    {ENOENT, "NotFound"},
    {EINTR, "Interrupted"},
    {E2BIG, "ArgumentListTooLong"},
    {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},
    {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},
    {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EFBIG, "FileTooLarge"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},
    {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},
    {ENAMETOOLONG, "InvalidFilename"},
    {ENOSYS, "Unsupported"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"},
    {ENOTCONN, "NotConnected"},
    {ETIMEDOUT, "TimedOut"},
    {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTUNREACH, "HostUnreachable"},
    {EINPROGRESS, "InProgress"},
    {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "FilesystemQuotaExceeded"},
};

// The same errno value can arrive in either category: std::make_error_code(std::errc) gives the
// generic one. Numbers of any other category are not errno values and must not be looked up in the
// table.
bool is_os_category(const std::error_category& c) {
  return c == std::system_category() || c == std::generic_category();
}

}  // namespace

std::string_view io_kind_name(int errno_value) {
  for (const KindRow& row : kKinds) {
    if (row.errno_value == errno_value) return row.name;
  }
  return "Uncategorized";
}

ErrorLink link_of(const qor_quic::Error& e) { return ErrorLink{e.message(), e.os_error()}; }

ErrorLink link_of(std::error_code ec) { return ErrorLink{ec.message(), ec}; }

std::string error_chain_text(std::span<const ErrorLink> chain) {
  std::string out;
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const ErrorLink& link = chain[i];
    if (link.os) {
      std::string kind = "io kind ";
      if (is_os_category(link.os->category())) {
        kind += io_kind_name(link.os->value());
        kind += ", os error " + std::to_string(link.os->value());
      } else {
        kind += "Uncategorized";
      }
      // The whole string is compared, number included, so EPERM and EACCES are both listed
      // although both are PermissionDenied.
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
        kinds.push_back(std::move(kind));
    }
    if (i == 0) {
      out = link.text;
    } else if (!link.text.empty() && out.find(link.text) == std::string::npos) {
      out += ": " + link.text;
    }
  }
  if (!kinds.empty()) {
    out += " [";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (i > 0) out += "; ";
      out += kinds[i];
    }
    out += "]";
  }
  return out;
}

}  // namespace qor_net::error
