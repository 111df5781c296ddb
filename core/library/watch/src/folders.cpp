// Which folders are watched, and how event paths relate to the library.

#include <algorithm>
#include <system_error>

#include "qor/library/watch/watcher.hpp"

namespace qor_library::watch {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kHidden = ".qor";

// Equal component by component, a trailing separator aside.
bool same_path(const fs::path& a, const fs::path& b) {
  const auto rel = relative_to(a, b);
  return rel && rel->empty();
}
}  // namespace

std::optional<fs::path> relative_to(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  fs::path rel;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rel /= *p;
  }
  return rel;
}

std::vector<fs::path> folders_to_watch(const fs::path& root) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A folder that cannot be listed has nothing to add to the watch of the
  // library folder itself; the rescans cover it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (it->path().filename() == kHidden) continue;
    folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::expected<void, qor_file_events::Error> watch_main(FolderEvents& events, const fs::path& root) {
  if (auto r = events.watch(root.native(), qor_file_events::Mode::non_recursive); !r) return r;
  for (const auto& folder : folders_to_watch(root)) {
    // A folder that cannot be watched is found again by the rescans.
    (void)events.watch(folder.native(), qor_file_events::Mode::recursive);
  }
  return {};
}

std::vector<fs::path> new_top_folder(const std::vector<std::string>& event_paths,
                                     const fs::path& root,
                                     const std::optional<fs::path>& canonical) {
  std::vector<fs::path> out;
  for (const auto& raw : event_paths) {
    const fs::path path(raw);
    const auto parent = path.parent_path();
    const bool at_top = same_path(parent, root) || (canonical && same_path(parent, *canonical));
    if (!at_top || path.filename() == kHidden || path.filename().empty()) continue;
    std::error_code ec;
    if (fs::is_directory(path, ec)) out.push_back(path);
  }
  return out;
}

}  // namespace qor_library::watch
