/*
 * Watches a folder tree from the top down, adding the watch on a folder before listing it, so that
 * an entry made meanwhile shows up in the listing, in the kernel's records or in both. `walk`
 * watches the starting folder itself and hands a recursive walk to `below`, which lists folders
 * from a stack and watches each subfolder before pushing it. Watches go straight into the caller's
 * table, events and errors into its result vector.
 */
#include "walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace qor_file_events::detail {
namespace {

bool vanished_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

class Walk {
 public:
  Walk(Kernel& kernel, int fd, WatchTable& table, const WalkOptions& options,
       std::vector<Result>& out)
      : kernel_(kernel), fd_(fd), table_(table), options_(options), out_(out) {}

  // The descriptor, or the negated errno.
  int add(const std::string& path) {
    int wd = kernel_.add_watch(fd_, path, watch_mask());
    if (wd < 0) return wd;
    // A descriptor already in the table takes this path, which is how walking again corrects
    // folders renamed meanwhile.
    table_.put(wd, path, options_.recursive);
    if (options_.marks != nullptr) options_.marks->insert(wd);
    return wd;
  }

  void report(int err, std::string_view op, const std::string& path) {
    Error e = Error::from_errno(err, op, path);
    // One report per kind and walk: past the watch limit every folder fails.
    if (reported_.insert(e.kind()).second) out_.push_back(std::unexpected(std::move(e)));
  }

  void below(const std::string& top, int top_wd) {
    std::unordered_set<int> seen{top_wd};
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) {
        if (!vanished_errno(errno)) report(errno, "list", dir);
        continue;
      }
      // On success the stream owns `dfd`, and `closedir` closes it; on failure it is still ours to
      // close.
      DIR* d = ::fdopendir(dfd);
      if (d == nullptr) {
        ::close(dfd);
        report(errno, "list", dir);
        continue;
      }
      while (const dirent* ent = ::readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join(dir, name);
        if (options_.announce) out_.push_back(Event{Kind::create, Detail::none, {child}, false});
        // A symbolic link has a type of its own, so it may be announced but is never entered.
        bool is_dir = ent->d_type == DT_DIR;
        // Some file systems leave the type out; a failed stat then counts as no folder.
        if (ent->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir =
              ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        int wd = add(child);
        if (wd < 0) {
          if (!vanished_errno(-wd)) report(-wd, "watch", child);
          // An unwatched folder is not entered: if `/b` hits the limit, `/b/inner` is never tried.
          continue;
        }
        // The same folder met twice (a bind mount of a folder inside
        // itself) would make the walk endless.
        if (seen.insert(wd).second) stack.push_back(std::move(child));
      }
      ::closedir(d);
    }
  }

 private:
  Kernel& kernel_;
  int fd_;
  WatchTable& table_;
  const WalkOptions& options_;
  std::vector<Result>& out_;
  std::set<ErrorKind> reported_;
};

}  // namespace

bool vanished(const Error& e) {
  return e.kind() == ErrorKind::not_found || e.kind() == ErrorKind::not_a_folder;
}

std::expected<void, Error> walk(Kernel& kernel, int fd, WatchTable& table, const std::string& path,
                                const WalkOptions& options, std::vector<Result>& out) {
  Walk w(kernel, fd, table, options, out);
  int wd = w.add(path);
  if (wd < 0) return std::unexpected(Error::from_errno(-wd, "watch", path));
  if (options.recursive) w.below(path, wd);
  return {};
}

}  // namespace qor_file_events::detail
