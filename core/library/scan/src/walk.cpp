// The walk of one folder tree: depth first on an explicit stack (a deep
// tree cannot exhaust the thread's stack), links never followed, entries
// typed by what the folder listing says and, where it says nothing, by the
// entry's own status. A folder or file whose full path is too long for the
// system to open is left out and named, so that it never keeps the listing
// from being complete.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "named.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/media/metadata/listed.hpp"
#include "status.hpp"

namespace qor_library::scan {
namespace {

using detail::Status;
using detail::status_at;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for listing, or gives the errno. `no_follow` refuses a
// final link: the folder was typed as a folder and may have been swapped.
std::pair<Dir, int> open_folder(const std::filesystem::path& folder, bool no_follow,
                                const WalkSeams& seams) {
  if (seams.before_open) {
    if (const int e = seams.before_open(folder); e != 0) return {nullptr, e};
  }
  const int fd =
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return {nullptr, errno};
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return {nullptr, e};
  }
  return {Dir(d), 0};
}

// The next entry other than "." and ".."; none at the end, with `failed`
// set when the listing reported an error.
const dirent* next_entry(DIR* d, bool& failed) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      failed = errno != 0;
      return nullptr;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return e;
  }
}

unsigned char type_of(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;  // sockets, FIFOs, devices: ignored
}

// Whether a folder can be opened and holds nothing; a folder that cannot be
// opened is walked, which reports it.
bool is_empty_folder(const std::filesystem::path& folder, const WalkSeams& seams) {
  auto [dir, err] = open_folder(folder, true, seams);
  if (!dir) return false;
  bool failed = false;
  return next_entry(dir.get(), failed) == nullptr && !failed;
}

// Whether the system can open the path at all.
bool openable(const std::filesystem::path& path) { return path.native().size() < PATH_MAX; }

struct Pending {
  std::filesystem::path folder;
  detail::Named name;
};

}  // namespace

bool walk_with_leftovers(const std::filesystem::path& root, std::span<const std::string> prefix,
                         const qor_library::owners::EffectiveFolders& folders,
                         std::vector<DiskFile>& files, std::vector<Leftover>& leftovers,
                         const WalkSeams& seams, std::vector<std::string>* too_long) {
  bool complete = true;
  const auto left_out = [&](std::string rel) {
    if (too_long != nullptr) too_long->push_back(std::move(rel));
  };
  std::vector<Pending> stack;
  {
    Pending start{root, detail::named(prefix)};
    for (const auto& c : prefix) start.folder /= c;
    stack.push_back(std::move(start));
  }
  bool starting = true;
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    // The photo folder itself may be reached through a link; below it,
    // nothing is.
    auto [dir, err] = open_folder(cur.folder, !cur.name.top(), seams);
    const bool was_start = std::exchange(starting, false);
    if (!dir && err == ENAMETOOLONG) {
      left_out(cur.name.rel);
      continue;
    }
    if (!dir) {
      // A deeper folder removed since its parent was listed held nothing
      // the index could lose; any other failure hides what it holds.
      if (was_start || err != ENOENT) complete = false;
      continue;
    }
    const int dfd = ::dirfd(dir.get());
    bool failed = false;
    while (const dirent* e = next_entry(dir.get(), failed)) {
      const std::string_view entry = e->d_name;
      if (cur.name.top() && skip_top(entry)) continue;
      unsigned char type = e->d_type;
      std::optional<Status> st;
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (auto got = status_at(dfd, e->d_name)) st = *got;
        if (!st) {
          complete = false;
          continue;
        }
        type = type_of(st->mode);
      }
      if (type == DT_DIR) {
        Pending sub{cur.folder / entry, detail::child(cur.name, entry)};
        const std::string& rel = sub.name.rel;
        if (!openable(sub.folder)) {
          left_out(rel);
          continue;
        }
        if (qor_media::metadata::has_listed_ending(rel) &&
            area_of(rel, folders) == qor_library::index::file_area::kPersonFolder) {
          // No item on Linux is held only in the cloud, so none is
          // skipped for that.
          if (!st) {
            if (auto got = status_at(dfd, e->d_name)) st = *got;
          }
          if (st && is_empty_folder(sub.folder, seams)) {
            leftovers.push_back(
                Leftover{sub.folder, rel, std::nullopt, st->modified_ms, st->created_ms, true});
            continue;
          }
        }
        stack.push_back(std::move(sub));
      } else if (type == DT_REG) {
        if (!openable(cur.folder / entry)) {
          left_out(detail::child(cur.name, entry).rel);
          continue;
        }
        DiskFile f = detail::file_at(cur.folder / entry, detail::child(cur.name, entry),
                                     st->modified_ms, st->size, folders);
        if (f.size == 0 && f.area == qor_library::index::file_area::kPersonFolder &&
            qor_media::metadata::has_listed_ending(f.rel_path)) {
          Leftover l{f.path, f.rel_path, std::nullopt, f.mtime_ms, st->created_ms, false};
          l.file = std::move(f);
          leftovers.push_back(std::move(l));
        } else {
          files.push_back(std::move(f));
        }
      }
      // Links, sockets, FIFOs and devices give nothing.
    }
    if (failed) complete = false;
  }
  return complete;
}

}  // namespace qor_library::scan
