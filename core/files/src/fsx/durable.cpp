/*
 * Flushes a folder after a name in it has changed, so that the change outlives a crash. A failure
 * is not returned to the caller: it goes to the process-wide reporter, if one is set.
 */
#include "qor/files/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "qor/files/fsutil/flush.hpp"

namespace qor_files {

namespace fs = std::filesystem;

namespace {
std::atomic<FlushFailureReporter> g_reporter{nullptr};
}  // namespace

void set_flush_failure_reporter(FlushFailureReporter reporter) {
  g_reporter.store(reporter, std::memory_order_release);
}

fs::path tmp_sibling(const fs::path& path) {
  fs::path p = path;
  p += ".tmp";
  return p;
}

void flush_dir_after(const fs::path& folder, std::string_view step) {
  // A bare file name has an empty parent path, which means the current folder.
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  std::error_code failure;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    failure = std::error_code(errno, std::generic_category());
  } else {
    if (auto r = qor_files::fsutil::flush::sync_file(fd); !r) failure = r.error().error_code();
    ::close(fd);
  }
  if (failure) {
    if (auto report = g_reporter.load(std::memory_order_acquire)) report(step, failure);
  }
}

}  // namespace qor_files
