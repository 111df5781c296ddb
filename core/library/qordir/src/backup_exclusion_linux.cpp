/*
 * Reports every path as already excluded from backups and does nothing when asked to exclude one,
 * so callers get no error from this hook.
 */
#include "qor/library/qordir/backup_exclusion.hpp"

namespace qor_library::qordir {

namespace {

class CacheTagOnly final : public BackupExclusion {
 public:
  bool is_excluded(const std::filesystem::path&) const override { return true; }
  std::expected<void, std::error_code> exclude(const std::filesystem::path&) const override {
    return {};
  }
};

}  // namespace

const BackupExclusion& system_backup_exclusion() {
  static const CacheTagOnly hook;
  return hook;
}

}  // namespace qor_library::qordir
