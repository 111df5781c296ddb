#include "qor/desktop/autostart/trash.hpp"

#include <string>

namespace qor_desktop::autostart {

bool in_trash(const std::filesystem::path& exe, uid_t uid,
              const std::optional<std::filesystem::path>& data_home) {
  const std::string own = ".Trash-" + std::to_string(uid);
  for (const auto& part : exe.parent_path()) {
    if (part == ".Trash" || part == own) return true;
  }
  if (data_home && data_home->is_absolute()) {
    const auto trash = (*data_home / "Trash").lexically_normal();
    const auto rel = exe.lexically_normal().lexically_relative(trash);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

}  // namespace qor_desktop::autostart
