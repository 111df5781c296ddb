// The system's file calls for the record folder's storage.

#include "qor/log/store/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qor/clock/clock.hpp"
#include "qor/fsutil/flush.hpp"
#include "qor/fsutil/write.hpp"

namespace qor_log::store {
namespace {

using qor_fsutil::flush::again_while_interrupted;

// Each failed call comes back as its bare errno value, with no wording added; sys_failure in
// files.cpp turns that number into a message and a cause. The class has no fields, so one instance
// can serve every caller.
class SystemFileOps final : public FileOps {
 public:
  SysResult<void> make_dir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    return std::unexpected(errno);
  }

  SysResult<std::vector<std::string>> list_dir(const std::string& folder) override {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::unexpected(errno);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end of the folder and on failure, and leaves errno alone
      // at the end. Clearing it before each call is what tells the two apart.
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) {
        // Kept before closedir, which may overwrite errno.
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return std::unexpected(err);
        return names;
      }
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }

  SysResult<FileKind> kind(const std::string& path) override {
    struct stat st {};
    // stat follows symbolic links: a link to a regular file counts as regular, and a dangling link
    // fails with ENOENT.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    return FileKind::other;
  }

  SysResult<std::vector<std::uint8_t>> read_file(const std::string& path) override {
    const int fd = again_while_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return std::unexpected(errno);
    std::vector<std::uint8_t> out;
    struct stat st {};
    // The size is only a hint that saves reallocations. The loop below reads until read returns 0,
    // so a file that grows meanwhile or reports size 0 is still read to its end.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    for (;;) {
      const ssize_t n = again_while_interrupted([&] { return ::read(fd, buf, sizeof buf); });
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  }

  // Only create_truncate may create a file; append and write_existing fail with ENOENT when the
  // path is missing. The caller owns the returned descriptor and must hand it to close.
  SysResult<int> open(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::create_truncate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
      case OpenMode::append:
        flags |= O_WRONLY | O_APPEND;
        break;
      case OpenMode::write_existing:
        flags |= O_WRONLY;
        break;
      case OpenMode::directory:
        // O_DIRECTORY makes the open fail with ENOTDIR on anything but a folder. rename_durable
        // uses such a descriptor to sync the folder itself.
        flags |= O_RDONLY | O_DIRECTORY;
        break;
    }
    // The 0666 matters only when O_CREAT creates the file, and the process umask narrows it.
    const int fd = again_while_interrupted([&] { return ::open(path.c_str(), flags, 0666); });
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }

  SysResult<std::uint64_t> size(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  SysResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) override {
    auto r = qor_fsutil::write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!r) return std::unexpected(r.error().errno_value());
    return {};
  }

  SysResult<void> sync(int fd) override {
    auto r = qor_fsutil::flush::sync_file(fd);
    if (!r) return std::unexpected(r.error().errno_value());
    return {};
  }

  SysResult<void> sync_data(int fd) override {
    auto r = qor_fsutil::flush::sync_file_data(fd);
    if (!r) return std::unexpected(r.error().errno_value());
    return {};
  }

  SysResult<void> truncate(int fd, std::uint64_t length) override {
    // A length beyond the current end extends the file with zero bytes instead of cutting it.
    if (again_while_interrupted([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }) != 0) {
      return std::unexpected(errno);
    }
    return {};
  }

  SysResult<void> close(int fd) override {
    // Linux releases the descriptor even when close reports an error, so
    // it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
  }

  SysResult<void> rename(const std::string& from, const std::string& to) override {
    // An existing file at the destination is replaced in one step. Source and destination must be
    // on the same file system, or the call fails with EXDEV.
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
  }

  SysResult<void> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
};

}  // namespace

const qor_index::fsx::SafeFs& FileOps::safe_fs() {
  // Built once at the first call, even when threads race for it, and kept until the program ends,
  // so the returned reference stays valid. Being virtual, the function lets FaultyOps hand out its
  // own SafeFs with a hook.
  static const auto fs = qor_index::fsx::SafeFs::make(qor_clock::SystemClock::shared());
  return fs;
}

std::shared_ptr<FileOps> system_file_ops() {
  // All callers share this one instance.
  static const auto ops = std::make_shared<SystemFileOps>();
  return ops;
}

}  // namespace qor_log::store
