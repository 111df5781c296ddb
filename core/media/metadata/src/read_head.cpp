#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "qor/media/metadata/head.hpp"

namespace qor_media::metadata {

std::optional<HeadJudgement> read_head(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO or device that carries a media name must not stall
  // the scan waiting for a writer; for regular files it changes nothing.
  // Only regular files are judged: what else carries the name is no photo.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::array<std::uint8_t, head_size> buf{};
  std::size_t got = 0;
  bool failed = false;
  while (got < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed = true;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return judge_head(std::span<const std::uint8_t>(buf.data(), got));
}

}  // namespace qor_media::metadata
