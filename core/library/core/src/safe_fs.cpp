#include "qor/files/safe_fs.hpp"

#include "inner.hpp"
#include "qor/library/core/library.hpp"

namespace qor_library::core {

qor_files::SafeFs Library::safe_fs() const {
  qor_files::SafeFs files(inner_->own_changes);
  if (const auto& hook = inner_->config.seams.files) return files.with_step_hook(hook);
  return files;
}

const qor_library::incoming::Incoming& Library::incoming() const { return inner_->incoming_folder; }

const qor_library::diskguard::DiskGuard& Library::disk_guard() const { return inner_->disk_guard; }

}  // namespace qor_library::core
