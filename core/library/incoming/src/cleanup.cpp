#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "qor/files/file_stat.hpp"
#include "qor/library/incoming/incoming.hpp"

namespace qor_library::incoming {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  bool is_dir = false;
};

// The entries of a folder with whether each is a folder itself (symbolic
// links are not followed: a link in the incoming folder must never lead
// the clean-up into another folder). None when it cannot be listed.
std::optional<std::vector<Entry>> list(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<Entry> out;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({name, is_dir});
  }
  ::closedir(dir);
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.ends_with(tail);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

Result<CleanupCounts> Incoming::cleanup(std::uint64_t now_ms) const {
  CleanupCounts counts;
  auto devices = list(root_);
  if (!devices) return counts;
  for (const auto& device : *devices) {
    if (!device.is_dir) continue;
    const fs::path folder = root_ / device.name;
    auto entries = list(folder);
    if (!entries) continue;
    for (const auto& e : *entries) {
      // A folder under any of these names is nobody's part: left alone, it
      // cannot stop the library from opening.
      if (e.is_dir) continue;
      const std::string_view name = e.name;
      if (ends_with(name, ".part")) {
        const fs::path part = folder / e.name;
        const fs::path sidecar = folder / (e.name + ".json");
        auto meta = read_meta(sidecar);
        const bool expired = meta && add_saturating(meta->updated_ms, kPartMaxAgeMs) < now_ms;
        if (meta && !expired) continue;
        if (auto r = fs_.remove_file(part); !r) return std::unexpected(r.error());
        if (auto r = fs_.remove_file(sidecar); !r) return std::unexpected(r.error());
        ++(meta ? counts.expired : counts.unreadable);
      } else if (ends_with(name, ".part.json")) {
        const fs::path part = folder / std::string(name.substr(0, name.size() - 5));
        if (qor_files::stat(part)) continue;
        if (auto r = fs_.remove_file(folder / e.name); !r) return std::unexpected(r.error());
      } else if (ends_with(name, ".tmp")) {
        if (auto r = fs_.remove_file(folder / e.name); !r) return std::unexpected(r.error());
      }
    }
  }
  return counts;
}

}  // namespace qor_library::incoming
