#include "qor/files/hash.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace qor_files {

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

// Reads the file of `len` bytes whole into `out`, with one byte more room so
// that a file grown since its stat shows; the count read, or errno.
std::expected<std::size_t, int> read_whole(int fd, std::uint64_t len,
                                           std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(len) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::expected<HashedFile, qor_files::error::IndexError> hash_file(
    const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(qor_files::error::IndexError::io("open", path, sys(errno)));
  Hasher hasher;
  auto n = hash_rest(fd.get(), hasher);
  const auto hash = hasher.finalize();
  explicit_bzero(&hasher, sizeof hasher);
  if (!n) return std::unexpected(qor_files::error::IndexError::io("read", path, sys(n.error())));
  return HashedFile{hash, *n};
}

std::expected<std::variant<WatchedHash, SkippedHash>, std::error_code> hash_file_watching(
    const std::filesystem::path& path, const std::function<bool(const FileStat&)>& skip,
    std::size_t keep_up_to) {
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
  std::optional<std::vector<std::uint8_t>> whole;
  std::uint64_t total = 0;
  if (keep_up_to != 0 && before.len <= keep_up_to) {
    whole.emplace();
    auto got = read_whole(fd.get(), before.len, *whole);
    if (!got) return std::unexpected(sys(got.error()));
    whole->resize(*got);
    hasher.update(std::span<const std::uint8_t>(*whole));
    total = *got;
    if (*got > before.len) {
      // It grew while being read: the caller sees it by the count, and
      // nothing partial is kept.
      whole.reset();
      auto rest = hash_rest(fd.get(), hasher);
      if (!rest) return std::unexpected(sys(rest.error()));
      total += *rest;
    }
  } else {
    auto n = hash_rest(fd.get(), hasher);
    if (!n) return std::unexpected(sys(n.error()));
    total = *n;
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys(errno));
  return WatchedHash{hasher.finalize(), before, FileStat::of(st), total, std::move(whole)};
}

}  // namespace qor_files
