#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "qor/files/durable.hpp"
#include "qor/files/fsutil/flush.hpp"
#include "qor/files/fsutil/write.hpp"
#include "qor/files/platform.hpp"
#include "qor/files/trash/platform.hpp"

namespace qor_files::trash::platform {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxNames = 1000;

std::optional<dev_t> device_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// `p` with every link in the part that exists followed; the missing rest is
// appended as it is. None when something in the way is not a folder (a
// file, a dangling link), since nothing could be made below it.
std::optional<fs::path> resolve_parents(const fs::path& p) {
  fs::path existing = p;
  std::vector<fs::path> missing;
  while (!exists_here(existing)) {
    if (!existing.has_relative_path()) return std::nullopt;
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path out = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  if (!missing.empty()) {
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
        out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                        (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The deepest mount point that holds `real` (a path with no links), from the
// mount table; none when the table cannot be read.
std::optional<fs::path> mount_point_of(const fs::path& real) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  std::optional<fs::path> best;
  std::string line;
  while (std::getline(table, line)) {
    // id, parent id, major:minor, root, mount point, ...
    std::size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) continue;
    const std::size_t stop = line.find(' ', pos);
    const fs::path point(unescape_mount_field(std::string_view(line).substr(pos, stop - pos)));
    auto r = real.begin();
    auto m = point.begin();
    for (; m != point.end() && r != real.end(); ++m, ++r) {
      if (m->empty()) continue;  // a trailing separator
      if (*m != *r) break;
    }
    if (m != point.end()) continue;
    if (!best || point.native().size() > best->native().size()) best = point;
  }
  return best;
}

// The top folder of the volume that holds the real folder `folder` (on
// device `dev`): its mount point, or, where the table does not agree with
// the device, the highest folder still on that device.
fs::path volume_root(const fs::path& folder, dev_t dev) {
  if (const auto point = mount_point_of(folder); point && device_of(*point) == dev) return *point;
  fs::path top = folder;
  while (top.has_relative_path()) {
    const fs::path parent = top.parent_path();
    const auto parent_dev = device_of(parent);
    if (!parent_dev || *parent_dev != dev) break;
    top = parent;
  }
  return top;
}

// Whether a Trash folder (and the "files" and "info" folders in it) is ours
// to use, or can be made: an existing one must be our own real folder, never
// a link, and may be written; a missing one needs a folder it can be made in.
bool usable_trash(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    fs::path above = dir.parent_path();
    while (!exists_here(above)) {
      if (!above.has_relative_path()) return false;
      above = above.parent_path();
    }
    struct stat up {};
    return ::stat(above.c_str(), &up) == 0 && S_ISDIR(up.st_mode) &&
           ::access(above.c_str(), W_OK | X_OK) == 0;
  }
  // On a volume other users can write, a link or a folder of theirs under
  // this name would hand them every file we trash.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return false;
  for (const char* sub : {"files", "info"}) {
    const fs::path p = dir / sub;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || ::access(p.c_str(), W_OK | X_OK) != 0) return false;
  }
  return true;
}

// The administrator's shared "$top/.Trash" counts only as a real folder with
// the sticky bit set; then each user has a folder named by their uid in it.
std::optional<fs::path> shared_trash(const fs::path& top) {
  const fs::path shared = top / ".Trash";
  struct stat st {};
  if (::lstat(shared.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0)
    return std::nullopt;
  const fs::path mine = shared / fmt::format("{}", ::getuid());
  if (!usable_trash(mine)) return std::nullopt;
  return mine;
}

struct Chosen {
  fs::path dir;
  // The volume's top for a volume Trash (paths are recorded from there);
  // none for the home Trash.
  std::optional<fs::path> top;
};

// `real_parent` has no links in it.
std::optional<Chosen> choose_trash(const fs::path& real_parent,
                                   const std::optional<fs::path>& home) {
  const auto dev = device_of(real_parent);
  if (!dev) return std::nullopt;
  if (home) {
    // The home Trash may not exist yet: its nearest existing ancestor tells
    // its volume. A file on that volume goes there or nowhere.
    for (fs::path p = *home;; p = p.parent_path()) {
      if (const auto d = device_of(p)) {
        if (*d != *dev) break;
        // Links above the Trash folder are followed, never one at it.
        const auto real_above = resolve_parents(home->parent_path());
        if (!real_above || !home->has_filename()) return std::nullopt;
        const fs::path real_home = *real_above / home->filename();
        if (!usable_trash(real_home)) return std::nullopt;
        return Chosen{real_home, std::nullopt};
      }
      if (!p.has_relative_path()) break;
    }
  }
  const fs::path top = volume_root(real_parent, *dev);
  if (auto shared = shared_trash(top)) return Chosen{*shared, top};
  const fs::path own = top / fmt::format(".Trash-{}", ::getuid());
  if (!usable_trash(own)) return std::nullopt;
  return Chosen{own, top};
}

// The file's folder with its links followed, the file's own name kept (a
// link that is itself trashed goes as the link).
std::optional<fs::path> real_parent_of(const fs::path& abs) {
  const fs::path parent = abs.parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(parent, ec);
  if (ec) return std::nullopt;
  return real;
}

// Percent-encoding of a path for the "Path=" key: everything but unreserved
// URI characters and "/" is escaped byte by byte.
std::string escape_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string deletion_date() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// `dir` has its existing part resolved already: a link met here is one
// planted in place of a Trash folder, and is refused.
std::expected<void, SystemError> make_dirs_0700(const fs::path& dir) {
  if (is_real_dir(dir)) return {};
  if (dir.has_relative_path()) {
    if (auto r = make_dirs_0700(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && is_real_dir(dir))) {
    return std::unexpected(SystemError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::optional<fs::path> home_trash_from(std::string_view home, std::string_view xdg_data_home) {
  if (home.empty()) return std::nullopt;
  // A relative XDG_DATA_HOME is invalid and ignored.
  if (!xdg_data_home.empty() && xdg_data_home.front() == '/')
    return fs::path(xdg_data_home) / "Trash";
  return fs::path(home) / ".local" / "share" / "Trash";
}

std::optional<fs::path> home_trash() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return home_trash_from(home ? home : "", xdg ? xdg : "");
}

std::optional<fs::path> trash_dir_for(const fs::path& path, const std::optional<fs::path>& home) {
  const auto real = real_parent_of(path);
  if (!real) return std::nullopt;
  auto chosen = choose_trash(*real, home);
  if (!chosen) return std::nullopt;
  return chosen->dir;
}

bool available_with(const fs::path& folder, const std::optional<fs::path>& home) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path abs = fs::absolute(folder, ec);
  if (ec) return false;
  return trash_dir_for(abs / "x", home).has_value();
}

bool available(const fs::path& folder) { return available_with(folder, home_trash()); }

std::expected<Moved, SystemError> move_to_trash_with(const fs::path& path,
                                                     const std::optional<fs::path>& home) {
  if (path.empty())
    return std::unexpected(SystemError::invalid_input("cannot make an empty path absolute"));
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::unexpected(SystemError(ec));
  // A trailing "/" would leave no file name to move.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return std::unexpected(SystemError::from_errno(errno));

  const auto real_parent = real_parent_of(abs);
  if (!real_parent) return std::unexpected(SystemError::from_errno(ENOENT));
  const fs::path real = *real_parent / abs.filename();
  const auto chosen = choose_trash(*real_parent, home);
  if (!chosen) return std::unexpected(SystemError::other("no Trash folder on this disk"));
  const fs::path files = chosen->dir / "files";
  const fs::path info = chosen->dir / "info";
  if (auto r = make_dirs_0700(files); !r) return std::unexpected(r.error());
  if (auto r = make_dirs_0700(info); !r) return std::unexpected(r.error());

  const std::string name = abs.filename().native();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(SystemError::other("the path has no file name"));
  }

  // The home Trash records the full real path; a volume Trash records it
  // from the volume's top, so the entry stays right when the disk is mounted
  // elsewhere.
  std::string recorded = real.native();
  if (chosen->top) recorded = real.lexically_relative(*chosen->top).native();
  const std::string info_text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                            escape_path(recorded), deletion_date());

  for (unsigned n = 1; n <= kMaxNames; ++n) {
    const std::string candidate = numbered_name(name, n);
    // The info file claims the name first, so that we and a file manager
    // trashing at the same moment never take the same name.
    const fs::path info_path = info / (candidate + ".trashinfo");
    const int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(SystemError::from_errno(errno));
    }
    auto written = qor_files::fsutil::write_all(fd, info_text);
    if (written) written = qor_files::fsutil::flush::sync_file(fd);
    ::close(fd);
    if (!written) {
      ::unlink(info_path.c_str());
      return std::unexpected(SystemError::from_errno(written.error().errno_value()));
    }
    const fs::path target = files / candidate;
    auto moved = qor_files::platform::rename(real, target, false);
    if (!moved) {
      ::unlink(info_path.c_str());
      if (moved.error().error() == std::errc::file_exists) continue;
      return std::unexpected(moved.error());
    }
    qor_files::flush_dir_after(info, "rename");
    qor_files::flush_dir_after(files, "rename");
    return Moved{target};
  }
  return std::unexpected(SystemError::other("no free name in the Trash folder"));
}

std::expected<Moved, SystemError> move_to_trash(const fs::path& path) {
  return move_to_trash_with(path, home_trash());
}

}  // namespace qor_files::trash::platform
