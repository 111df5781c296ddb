#include "qor/applog/crash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "qor/applog/event.hpp"
#include "qor/files/fsutil/private.hpp"

namespace qor_applog::crash {

namespace {
std::atomic<bool> g_notice_due{false};
}  // namespace

bool begin_run(const std::filesystem::path& logs_folder) {
  const auto marker = logs_folder / kMarkerName;
  std::error_code ec;
  // Any entry at that path counts, a folder of that name included.
  const bool found =
      std::filesystem::symlink_status(marker, ec).type() != std::filesystem::file_type::not_found &&
      !ec;
  if (qor_files::fsutil::private_folder(logs_folder)) {
    if (const auto fd = qor_files::fsutil::open_private(marker, O_WRONLY | O_CREAT | O_TRUNC))
      ::close(*fd);
  }
  if (found) {
    g_notice_due.store(true, std::memory_order_release);
    warn("qor_applog::crash",
         "the app stopped unexpectedly last time (its run marker was still there at this start)");
  }
  return found;
}

void end_run(const std::filesystem::path& logs_folder) {
  // Only a file is removed: a folder of that name stays, and keeps being
  // reported, until someone removes it.
  ::unlink((logs_folder / kMarkerName).c_str());
}

bool take_notice() { return g_notice_due.exchange(false, std::memory_order_acq_rel); }

}  // namespace qor_applog::crash
