/*
 * Reads all, the start or the end of a regular file through a descriptor that is checked after
 * opening. open_regular separates a missing file (an empty optional) from a failure (an error
 * code) and hands the open descriptor to its caller, which must close it. read_regular and
 * read_head share one loop and differ only in whether more bytes than the limit are an error or
 * are left unread.
 */
#include "read_regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qor_library::incoming::detail {

namespace {

std::error_code sys(int e) { return {e, std::generic_category()}; }

// Opens without waiting for a writer (a pipe) and insists on a regular file.
std::expected<std::optional<int>, std::error_code> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<int>();
    return std::unexpected(sys(errno));
  }
  // The check is made on the open descriptor, not on the path, so it holds for the very file that
  // is read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may change errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(sys(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(sys(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  return std::optional<int>(fd);
}

std::expected<std::optional<std::string>, std::error_code> read_up_to(
    const std::filesystem::path& path, std::uint64_t limit, bool fail_over) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::string>();
  const int fd = **opened;
  std::string out;
  char buf[64 * 1024];
  std::error_code failed;
  for (;;) {
    // out never grows past limit, so this cannot wrap around. With fail_over a full buffer is
    // asked for even when room is small, as only a byte too many shows that the file is too large:
    // with limit 100, a file of 101 bytes gives EFBIG, while one of 100 leaves room 0 and the next
    // read gives 0.
    const std::uint64_t room = limit - out.size();
    const std::size_t want =
        fail_over ? sizeof buf
                  : static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buf));
    if (want == 0) break;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || static_cast<std::uint64_t>(n) > room) {
      failed = sys(n < 0 ? errno : EFBIG);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::unexpected(failed);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

std::expected<std::optional<std::string>, std::error_code> read_regular(
    const std::filesystem::path& path, std::uint64_t limit) {
  return read_up_to(path, limit, true);
}

std::expected<std::optional<std::string>, std::error_code> read_head(
    const std::filesystem::path& path, std::size_t max) {
  return read_up_to(path, max, false);
}

std::expected<std::optional<std::pair<std::string, bool>>, std::error_code> read_tail(
    const std::filesystem::path& path, std::size_t max) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::pair<std::string, bool>>();
  const int fd = **opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(sys(e));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With max 300, a file of 1000 bytes is read from 700 and reported as not starting at its
  // beginning; one of 200 is read from 0, whole.
  const std::uint64_t from = size > max ? size - max : 0;
  std::string out(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  std::error_code failed;
  while (got < out.size()) {
    // A read may give fewer bytes than asked for, so each round goes on at from + got. Bytes added
    // after the size was taken are not read.
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = sys(errno);
      break;
    }
    // A file cut short meanwhile ends the read where it ends now.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::unexpected(failed);
  out.resize(got);
  return std::optional<std::pair<std::string, bool>>(std::in_place, std::move(out), from == 0);
}

}  // namespace qor_library::incoming::detail
