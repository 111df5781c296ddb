#pragma once
// Stand-ins for the desktop's programs: shell scripts that note their
// arguments in one log and their starting environment beside it, then
// exit with the status the test chose.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace open_test {

namespace fs = std::filesystem;

class FakePrograms {
 public:
  // `body` runs after the notes are written (e.g. "exit 1", "echo x").
  fs::path make(std::string_view name, std::string_view body) {
    const fs::path p = dir.path() / name;
    qor_testkit::write_file(
        p, fmt::format("#!/bin/sh\n"
                       "{{ printf '%s' {name}; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                       "echo; }} >> {log}\n"
                       "tr '\\0' '\\n' < /proc/$$/environ > {dir}/{name}.env\n"
                       "echo $$ > {dir}/{name}.pid\n"
                       "{body}\n",
                       fmt::arg("name", name), fmt::arg("log", log().string()),
                       fmt::arg("dir", dir.path().string()), fmt::arg("body", body)));
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path log() const { return dir.path() / "log"; }
  std::string calls() const { return fs::exists(log()) ? qor_testkit::read_file(log()) : ""; }
  std::string env_of(std::string_view name) const {
    return qor_testkit::read_file(dir.path() / (std::string(name) + ".env"));
  }
  fs::path pid_file(std::string_view name) const {
    return dir.path() / (std::string(name) + ".pid");
  }

  qor_testkit::TempDir dir{"qor-open-fakes"};
};

}  // namespace open_test
