// The recovery-words mark in settings.json, changed as a free value under
// the settings lock, so that members a newer version wrote stay and no
// other settings change interleaves.

#include "inner.hpp"

namespace qor_library::core {

Result<void> Library::set_recovery_words_mark(qor_library::qordir::RecoveryWordsMark mark) const {
  std::lock_guard lock(inner_->settings_lock);
  return qor_library::qordir::set_recovery_words_mark(safe_fs(), inner_->paths.settings_json, mark);
}

Result<void> Library::clear_recovery_words_mark() const {
  std::lock_guard lock(inner_->settings_lock);
  const auto& path = inner_->paths.settings_json;
  auto doc = qor_library::qordir::read_json<nlohmann::json>(path);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc || !(*doc)->contains("recovery_words")) return {};
  (*doc)->erase("recovery_words");
  return safe_fs().write_json(path, **doc);
}

}  // namespace qor_library::core
