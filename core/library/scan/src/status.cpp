/*
 * Reads an entry's mode, size and times with one statx call and converts the times to
 * milliseconds, the unit in which unchanged_since compares them with an earlier reading.
 */
#include "status.hpp"

#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "qor/files/file_stat.hpp"

namespace qor_library::scan::detail {

std::expected<Status, int> status_at(int dirfd, const char* name) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0) {
    return std::unexpected(errno);
  }
  const auto ms = [](const struct statx_timestamp& t) {
    return qor_files::system_time_ms(
        timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
  };
  Status s;
  s.mode = sx.stx_mode;
  s.size = sx.stx_size;
  // The mask tells which times were really supplied; an unsupplied one becomes 0.
  s.modified_ms = (sx.stx_mask & STATX_MTIME) != 0 ? ms(sx.stx_mtime) : 0;
  s.created_ms = (sx.stx_mask & STATX_BTIME) != 0 ? ms(sx.stx_btime) : 0;
  return s;
}

bool unchanged_since(const std::filesystem::path& path, std::uint64_t size,
                     std::int64_t modified_ms) {
  const auto st = status_at(AT_FDCWD, path.c_str());
  // An entry whose status cannot be read, for instance a removed one, counts as changed.
  return st && st->size == size && st->modified_ms == modified_ms;
}

}  // namespace qor_library::scan::detail
