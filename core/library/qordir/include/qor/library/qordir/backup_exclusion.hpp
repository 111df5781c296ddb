#pragma once
// The system's own mark that leaves a folder out of its backups. Linux has
// no such mark: its backup tools honour the cache folder tag instead, so
// the system's hook reports every folder as left out already and nothing
// is set or warned about.

#include <expected>
#include <filesystem>
#include <system_error>

namespace qor_library::qordir {

class BackupExclusion {
 public:
  virtual ~BackupExclusion() = default;
  virtual bool is_excluded(const std::filesystem::path& folder) const = 0;
  virtual std::expected<void, std::error_code> exclude(
      const std::filesystem::path& folder) const = 0;
};

const BackupExclusion& system_backup_exclusion();

}  // namespace qor_library::qordir
