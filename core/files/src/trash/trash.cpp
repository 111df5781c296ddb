/*
 * Passes trash calls on to the platform functions and makes numbered names for entries that share
 * one.
 */
#include "qor/files/trash/trash.hpp"

#include <fmt/format.h>

#include "qor/files/trash/platform.hpp"

namespace qor_files::trash {

std::shared_ptr<const Trash> SystemTrash::shared() { return std::make_shared<SystemTrash>(); }

bool SystemTrash::available(const std::filesystem::path& folder) const {
  return platform::available(folder);
}

std::expected<Moved, SystemError> SystemTrash::move_to_trash(
    const std::filesystem::path& path) const {
  return platform::move_to_trash(path);
}

// For n = 2, photo.jpg becomes photo.2.jpg, a.tar.gz becomes a.tar.2.gz and .bashrc becomes
// .bashrc.2; 0 and 1 keep the name.
std::string numbered_name(std::string_view name, unsigned n) {
  if (n <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}.{}", name, n);
  return fmt::format("{}.{}{}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace qor_files::trash
