/*
 * Serves bounds-checked reads at arbitrary offsets, from memory or from an open file. FileSource
 * keeps one read-ahead window, so small header reads close together share a single pread. Slice
 * hides the difference: it borrows a view where the source offers one and otherwise copies the
 * bytes.
 */
#include "qor/media/metadata/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qor_media::metadata {

bool MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!holds(offset, out.size())) return false;
  // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

std::optional<std::span<const std::uint8_t>> MemorySource::view(std::uint64_t offset,
                                                                std::uint64_t length) {
  if (!holds(offset, length)) return std::nullopt;
  return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::optional<FileSource> FileSource::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO carrying a media name must not stall the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Later bounds checks rest on st_size, which gives the content length only for a regular file.
  // No FileSource owns the descriptor yet, so it is closed here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      buffer_offset_(other.buffer_offset_),
      file_reads_(other.file_reads_) {}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSource::pread_all(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ++file_reads_;
    const ssize_t r =
        ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // shrunk since it was opened, or failed
    // pread may deliver less than asked for; the next round goes on after the bytes already here.
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!holds(offset, out.size())) return false;
  if (out.empty()) return true;
  if (out.size() > buffer_size) return pread_all(offset, out);
  // Compared by subtraction so that no sum can wrap. With 100 bytes buffered from 1000, 20 bytes
  // at 1080 fit, while at 1090 only 10 are left and the window is refilled.
  const bool buffered = offset >= buffer_offset_ && offset - buffer_offset_ <= buffer_.size() &&
                        out.size() <= buffer_.size() - (offset - buffer_offset_);
  if (!buffered) {
    const std::uint64_t n = std::min<std::uint64_t>(buffer_size, size_ - offset);
    buffer_.resize(static_cast<std::size_t>(n));
    if (!pread_all(offset, buffer_)) {
      // A failed refill may have overwritten part of the window while buffer_offset_ still names
      // the old place, so nothing of it may count as buffered.
      buffer_.clear();
      return false;
    }
    buffer_offset_ = offset;
  }
  std::memcpy(out.data(), buffer_.data() + (offset - buffer_offset_), out.size());
  return true;
}

std::optional<Slice> Slice::load(ByteSource& src, std::uint64_t offset, std::uint64_t length) {
  if (!src.holds(offset, length)) return std::nullopt;
  Slice s;
  if (auto v = src.view(offset, length)) {
    s.view_ = *v;
    return s;
  }
  s.own_.resize(static_cast<std::size_t>(length));
  if (!src.read(offset, s.own_)) return std::nullopt;
  s.view_ = s.own_;
  return s;
}

}  // namespace qor_media::metadata
