#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <unordered_set>

#include "qor/index/fsx/file_stat.hpp"
#include "qor/index/scan/context.hpp"
#include "qor/index/scan/listing.hpp"

namespace qor_index::scan {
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
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The status of root/raw[0]/.../raw[n-1], or the errno. No component below
// the root is followed if it is a link: a scope path through a linked
// folder would otherwise list files from outside the photo folder.
std::expected<struct statx, int> status_below(const std::filesystem::path& root, std::span<const std::string> raw,
                                              bool& root_failed) {
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    root_failed = true;
    return std::unexpected(errno);
  }
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    fd.reset(::openat(fd.get(), raw[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
  }
  struct statx sx {};
  if (::statx(fd.get(), raw.back().c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) {
    return std::unexpected(errno);
  }
  return sx;
}

// Whether a failed status means that nothing lies at the path: it is gone,
// or a folder on the way is now a file or a link.
bool nothing_there(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

void keep_first_of_each_path(std::vector<DiskFile>& files) {
  std::unordered_set<std::string> seen;
  std::erase_if(files, [&](const DiskFile& f) { return !seen.insert(f.rel_path).second; });
}

}  // namespace

Listing list(const ScanContext& ctx, const Scope& scope) {
  Listing out;
  const auto& root = ctx.root();
  if (!scope.paths) {
    out.complete = walk_with_leftovers(root, {}, ctx.folders, out.files, out.leftovers, ctx.seams);
    keep_first_of_each_path(out.files);
    return out;
  }
  out.scope.emplace();
  std::unordered_set<std::string> seen;
  for (const auto& given : *scope.paths) {
    const auto raw = normal_components(given);
    const std::string rel = rel_path_of(raw);
    if (rel.empty() || skip_top(raw.front()) || !seen.insert(rel).second) continue;
    // A path that is gone since it was named adds nothing, and its rows are
    // compared as not found. A photo folder or a folder on the way that
    // cannot be read hides what lies there: the listing is incomplete, so
    // nothing below it is taken for gone.
    bool root_failed = false;
    const auto sx = status_below(root, raw, root_failed);
    if (!sx && (root_failed || !nothing_there(sx.error()))) out.complete = false;
    if (sx) {
      if (S_ISDIR(sx->stx_mode)) {
        if (!walk_with_leftovers(root, raw, ctx.folders, out.files, out.leftovers, ctx.seams)) out.complete = false;
      } else if (S_ISREG(sx->stx_mode)) {
        const std::int64_t mtime =
            (sx->stx_mask & STATX_MTIME) != 0
                ? fsx::system_time_ms(timespec{static_cast<time_t>(sx->stx_mtime.tv_sec),
                                               static_cast<long>(sx->stx_mtime.tv_nsec)})
                : 0;
        out.files.push_back(disk_file(root, raw, mtime, sx->stx_size, ctx.folders));
      }
    }
    out.scope->push_back(rel);
  }
  keep_first_of_each_path(out.files);
  return out;
}

}  // namespace qor_index::scan
