/*
 * Loads a JSON document in three steps: read the bytes, parse them, check the version. Each step
 * has its own error, while a missing file passes through as none. The typed `read_json` builds on
 * this result and uses `wrong_kind` when the value does not fit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qor/library/qordir/json_file.hpp"

namespace qor_library::qordir {

namespace fs = std::filesystem;

namespace {

std::error_code sys(int e) { return {e, std::generic_category()}; }

// The whole file; none when it does not exist. Only a regular file is
// read: a pipe or device in a document's place could block or never end.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  // O_NONBLOCK makes opening a pipe return at once instead of waiting for a writer, so the kind
  // check below can reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IndexError::io("read", path, sys(errno)));
  }
  // The error number is passed in before `close` runs, as `close` may change errno.
  auto fail = [&](int e) {
    ::close(fd);
    return std::unexpected(IndexError::io("read", path, sys(e)));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);

  std::string bytes;
  // The size is only a first guess: the loop reads until the end, so a file that grows meanwhile
  // still fits.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal broke in before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

IndexError wrong_kind(const fs::path& path) {
  return IndexError::json(path, qor_files::error::json_fault(
                                    {qor_files::error::JsonReadFault::Kind::wrong_kind, 0, 0}));
}

Result<std::optional<nlohmann::json>> read_json_value(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;

  auto value = parse_json(**bytes);
  if (!value)
    return std::unexpected(IndexError::json(path, qor_files::error::json_fault(value.error())));

  // Stays none for a value that is not an object, a missing "v", or one such as "1" or -1; all of
  // these end in the same error.
  std::optional<std::uint64_t> v;
  if (value->is_object()) {
    if (auto it = value->find("v"); it != value->end()) v = as_u64(*it);
  }
  if (!v) return std::unexpected(IndexError::json(path, "no version field"));
  if (*v != kDocVersion) return std::unexpected(IndexError(IndexError::NewerVersion{path, *v}));
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace qor_library::qordir
