#pragma once
// Every entry below a folder with the bytes of its files, to show that a
// refused operation changed nothing.

#include <filesystem>
#include <map>
#include <string>

#include "qor/testkit/files.hpp"

namespace library_test {

inline std::map<std::string, std::string> folder_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out[std::filesystem::relative(e.path(), root).string()] =
        e.is_regular_file() ? qor_testkit::read_file(e.path()) : "/";
  }
  return out;
}

}  // namespace library_test
