#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inner.hpp"
#include "qor/files/fsutil/write.hpp"

namespace qor_library::diskguard::marker {

bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void write(const std::filesystem::path& path) {
  std::error_code ec;
  // The default permissions of create_directories are 0777 before the
  // process's mask, as for every other folder the app makes.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)qor_files::fsutil::write_all(fd, stop_marker_text);
  ::close(fd);
}

void remove(const std::filesystem::path& path) {
  // unlink, not remove: only the marker file goes, never a folder that
  // happens to stand under its name.
  (void)::unlink(path.c_str());
}

}  // namespace qor_library::diskguard::marker
