#pragma once
// A file's size and modification time, as the library compares them.

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qor_files {

struct FileStat {
  std::uint64_t len = 0;
  // Milliseconds since the epoch, negative before 1970, saturating.
  std::int64_t modified_ms = 0;

  static FileStat of(const struct stat& st);
  bool operator==(const FileStat&) const = default;
};

// Signed milliseconds since the epoch (whole seconds times 1000 plus the
// whole milliseconds of the fraction), saturating at the int64 ends.
std::int64_t system_time_ms(const struct timespec& t);
std::int64_t system_time_ms(std::chrono::system_clock::time_point t);

// Follows symbolic links; none when the path cannot be read.
std::optional<FileStat> stat(const std::filesystem::path& path);

}  // namespace qor_files
