#pragma once
// An entry's own status (a link is not followed), with the times the scan
// keeps in milliseconds.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>

namespace qor_library::scan::detail {

struct Status {
  mode_t mode = 0;
  std::uint64_t size = 0;
  // 0 where the file system gives none.
  std::int64_t modified_ms = 0;
  std::int64_t created_ms = 0;
};

// `name` in the folder `dirfd`; the errno on failure.
std::expected<Status, int> status_at(int dirfd, const char* name);

// The entry at `path` still shows this size and modification time.
bool unchanged_since(const std::filesystem::path& path, std::uint64_t size,
                     std::int64_t modified_ms);

}  // namespace qor_library::scan::detail
