#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "qor/fsutil/flush.hpp"
#include "qor/fsutil/write.hpp"
#include "qor/index/fsx/durable.hpp"
#include "qor/index/fsx/platform.hpp"
#include "qor/index/trash/platform.hpp"

namespace qor_index::trash::platform {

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

// The top folder of the volume that holds `folder` (on device `dev`).
fs::path volume_root(fs::path folder, dev_t dev) {
  while (folder.has_relative_path()) {
    const fs::path parent = folder.parent_path();
    const auto parent_dev = device_of(parent);
    if (!parent_dev || *parent_dev != dev) break;
    folder = parent;
  }
  return folder;
}

// Percent-encoding of a path for the "Path=" key: everything but unreserved
// URI characters and "/" is escaped byte by byte.
std::string escape_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '-' || c == '_' || c == '.' || c == '~';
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
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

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
  if (!xdg_data_home.empty() && xdg_data_home.front() == '/') return fs::path(xdg_data_home) / "Trash";
  return fs::path(home) / ".local" / "share" / "Trash";
}

std::optional<fs::path> home_trash() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return home_trash_from(home ? home : "", xdg ? xdg : "");
}

std::optional<fs::path> trash_dir_for(const fs::path& path, const std::optional<fs::path>& home) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  const auto dev = device_of(parent);
  if (!dev) return std::nullopt;

  if (home) {
    // The home Trash may not exist yet: its nearest existing ancestor tells
    // its volume.
    for (fs::path p = *home;; p = p.parent_path()) {
      if (const auto d = device_of(p)) {
        if (*d == *dev) return *home;
        break;
      }
      if (!p.has_relative_path()) break;
    }
  }

  const fs::path root = volume_root(parent, *dev);
  const fs::path candidate = root / fmt::format(".Trash-{}", ::getuid());
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) == 0) {
    // Only our own real folder serves. On a volume other users can write,
    // a link or a folder of theirs under this name would hand them every
    // file we trash.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return candidate;
    return std::nullopt;
  }
  if (::access(root.c_str(), W_OK | X_OK) == 0) return candidate;
  return std::nullopt;
}

bool available_with(const fs::path& folder, const std::optional<fs::path>& home) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path abs = fs::absolute(folder, ec);
  if (ec) return false;
  return trash_dir_for(abs / "x", home).has_value();
}

bool available(const fs::path& folder) { return available_with(folder, home_trash()); }

std::expected<Moved, SystemError> move_to_trash_with(const fs::path& path, const std::optional<fs::path>& home) {
  if (path.empty()) return std::unexpected(SystemError::invalid_input("cannot make an empty path absolute"));
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::unexpected(SystemError(ec));
  // A trailing "/" would leave no file name to move.
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return std::unexpected(SystemError::from_errno(errno));

  const auto dir = trash_dir_for(abs, home);
  if (!dir) return std::unexpected(SystemError::other("no Trash folder on this disk"));
  const bool home_dir = home && *dir == *home;
  const fs::path files = *dir / "files";
  const fs::path info = *dir / "info";
  if (auto r = make_dirs_0700(files); !r) return std::unexpected(r.error());
  if (auto r = make_dirs_0700(info); !r) return std::unexpected(r.error());

  const std::string name = abs.filename().native();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(SystemError::other("the path has no file name"));
  }

  // The home Trash records the full path; a volume Trash records it from
  // the volume's top, so the entry stays right when the disk is mounted
  // elsewhere.
  std::string recorded = abs.native();
  if (!home_dir) {
    recorded = abs.lexically_relative(dir->parent_path()).native();
  }
  const std::string info_text =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escape_path(recorded), deletion_date());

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
    auto written = qor_fsutil::write_all(fd, info_text);
    if (written) written = qor_fsutil::flush::sync_file(fd);
    ::close(fd);
    if (!written) {
      ::unlink(info_path.c_str());
      return std::unexpected(SystemError::from_errno(written.error().errno_value()));
    }
    const fs::path target = files / candidate;
    auto moved = fsx::platform::rename(abs, target, false);
    if (!moved) {
      ::unlink(info_path.c_str());
      if (moved.error().error() == std::errc::file_exists) continue;
      return std::unexpected(moved.error());
    }
    fsx::flush_dir_after(info, "rename");
    fsx::flush_dir_after(files, "rename");
    return Moved{target};
  }
  return std::unexpected(SystemError::other("no free name in the Trash folder"));
}

std::expected<Moved, SystemError> move_to_trash(const fs::path& path) {
  return move_to_trash_with(path, home_trash());
}

}  // namespace qor_index::trash::platform
