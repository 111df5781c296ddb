#pragma once
// A fresh folder for one test, removed with everything in it afterwards.
// mkdtemp names it, so parallel test programs and leftovers of a crashed run
// never share a folder.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qor_testkit {

class TempDir {
 public:
  // `prefix` names the folder in /tmp after the library under test.
  explicit TempDir(std::string_view prefix = "qor") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::filesystem::filesystem_error("cannot make a temporary folder", tmpl,
                                              std::error_code(errno, std::generic_category()));
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace qor_testkit
