#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qor/library/scan/context.hpp"
#include "qor/library/scan/listing.hpp"
#include "status.hpp"

namespace qor_library::scan {
namespace {

// The status of root/raw[0]/.../raw[n-1], or the errno. No component below
// the root is followed if it is a link: a scope path through a linked
// folder would otherwise list files from outside the photo folder.
std::expected<detail::Status, int> status_below(const std::filesystem::path& root,
                                                std::span<const std::string> raw,
                                                bool& root_failed) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    root_failed = true;
    return std::unexpected(errno);
  }
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    const int next = ::openat(fd, raw[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(err);
    fd = next;
  }
  auto st = detail::status_at(fd, raw.back().c_str());
  ::close(fd);
  return st;
}

// Whether a failed status means that nothing lies at the path: it is gone,
// or a folder on the way is now a file or a link.
bool nothing_there(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

void keep_first_of_each_path(std::vector<DiskFile>& files) {
  // Views into the list, which is not changed until every file is judged.
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  std::vector<bool> repeated(files.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!seen.insert(files[i].rel_path).second) repeated[i] = any = true;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (repeated[i]) continue;
    if (kept != i) files[kept] = std::move(files[i]);
    ++kept;
  }
  files.resize(kept);
}

}  // namespace

Listing list(const ScanContext& ctx, const Scope& scope) {
  Listing out;
  const auto& root = ctx.root();
  if (!scope.paths) {
    out.complete = walk_with_leftovers(root, {}, ctx.folders, out.files, out.leftovers, ctx.seams,
                                       &out.too_long);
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
    const auto st = status_below(root, raw, root_failed);
    if (!st && (root_failed || !nothing_there(st.error()))) out.complete = false;
    if (st) {
      if (S_ISDIR(st->mode)) {
        if (!walk_with_leftovers(root, raw, ctx.folders, out.files, out.leftovers, ctx.seams,
                                 &out.too_long))
          out.complete = false;
      } else if (S_ISREG(st->mode)) {
        out.files.push_back(disk_file(root, raw, st->modified_ms, st->size, ctx.folders));
      }
    }
    out.scope->push_back(rel);
  }
  keep_first_of_each_path(out.files);
  return out;
}

}  // namespace qor_library::scan
