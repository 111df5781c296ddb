#include "qor/index/fsx/hash.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qor_index::fsx {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the rest of the file into the hasher; the count of bytes, or errno.
std::expected<std::uint64_t, int> hash_rest(int fd, Hasher& hasher) {
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  std::size_t used = 0;
  // What was read may be a secret (the read-back of a key file): wipe the
  // part of the buffer that held it.
  struct Wipe {
    std::uint8_t* p;
    std::size_t& n;
    ~Wipe() { explicit_bzero(p, n); }
  } wipe{buf.get(), used};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return total;
    used = std::max(used, static_cast<std::size_t>(n));
    hasher.update(std::span<const std::uint8_t>(buf.get(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
}

std::error_code sys(int e) { return {e, std::generic_category()}; }

}  // namespace

std::expected<HashedFile, error::IndexError> hash_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(error::IndexError::io("open", path, sys(errno)));
  Hasher hasher;
  auto n = hash_rest(fd.get(), hasher);
  const auto hash = hasher.finalize();
  explicit_bzero(&hasher, sizeof hasher);
  if (!n) return std::unexpected(error::IndexError::io("read", path, sys(n.error())));
  return HashedFile{hash, *n};
}

std::expected<std::variant<WatchedHash, SkippedHash>, std::error_code> hash_file_watching(
    const std::filesystem::path& path, const std::function<bool(const FileStat&)>& skip) {
  // The path was listed as a regular file, but may have been swapped since:
  // a FIFO must not stall the caller waiting for a writer, nor a device be
  // read without end.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(sys(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const FileStat before = FileStat::of(st);
  if (skip && skip(before)) return SkippedHash{before};
  Hasher hasher;
  auto n = hash_rest(fd.get(), hasher);
  if (!n) return std::unexpected(sys(n.error()));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys(errno));
  return WatchedHash{hasher.finalize(), before, FileStat::of(st), *n};
}

}  // namespace qor_index::fsx
