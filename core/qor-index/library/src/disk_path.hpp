#pragma once
// The path by which a file row's file is opened.

#include <filesystem>
#include <string>

#include "qor/index/index/file_rows.hpp"

namespace qor_index::library {

// The library folder joined with the name the file system spells when the
// row stored one, else with the relative path. Joined as text, so that a
// stored path can never replace the folder.
inline std::filesystem::path disk_path(const std::filesystem::path& folder,
                                       const index::FileRow& row) {
  std::string relative =
      row.disk_name ? std::string(row.disk_name->begin(), row.disk_name->end()) : row.rel_path;
  std::string joined = folder.native();
  if (!joined.empty() && !joined.ends_with('/')) joined += '/';
  while (relative.starts_with('/')) relative.erase(0, 1);
  return std::filesystem::path(joined + relative);
}

}  // namespace qor_index::library
