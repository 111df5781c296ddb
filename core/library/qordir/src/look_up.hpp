#pragma once
// Whether a path can be looked up (following links): the test by which a
// marker file counts as present.

#include <sys/stat.h>

#include <filesystem>

namespace qor_library::qordir::detail {

inline bool can_look_up(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace qor_library::qordir::detail
