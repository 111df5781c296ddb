#pragma once
// Small helpers for laying out a card in a temporary folder.

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qor_media::camera::testing {

inline void put(const std::filesystem::path& path, std::string_view bytes = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets the modification time to whole seconds since the epoch.
inline void set_mtime(const std::filesystem::path& path, long secs) {
  const timeval times[2] = {{secs, 0}, {secs, 0}};
  ::utimes(path.c_str(), times);
}

}  // namespace qor_media::camera::testing
