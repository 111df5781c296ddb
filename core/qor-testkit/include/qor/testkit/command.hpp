#pragma once
// Runs an outside tool for a test (an independent check such as a reference
// codec) and hands back its exit status and both of its outputs. The
// command line is given to /bin/sh: tests build it only from their own
// temporary paths and fixed words.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qor/testkit/files.hpp"

namespace qor_testkit {

struct CommandResult {
  int status = -1;  // the exit code; -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  char err_name[] = "/tmp/qor-command-err-XXXXXX";
  const int err_fd = ::mkstemp(err_name);
  if (err_fd < 0) return result;
  ::close(err_fd);
  const std::string full = command + " 2>'" + err_name + "'";
  FILE* p = ::popen(full.c_str(), "r");
  if (p != nullptr) {
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
    const int raw = ::pclose(p);
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  }
  result.err = read_file(err_name);
  std::filesystem::remove(err_name);
  return result;
}

// Whether an executable is at this path (tests name tools by full path).
inline bool have_tool(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace qor_testkit
