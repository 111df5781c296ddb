#pragma once
// A fresh folder per test and the file helpers of the key store tests.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace keystore_test {

using qor_testkit::read_file;
using qor_testkit::TempDir;
using qor_testkit::write_file;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace keystore_test
