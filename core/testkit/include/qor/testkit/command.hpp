#pragma once
// Runs an outside tool for a test (an independent check such as a reference
// codec) and hands back its exit status and both of its outputs. The
// command line is given to /bin/sh: tests build it only from their own
// temporary paths and fixed words.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

// Runs a program with these arguments, no shell between: for arguments a
// shell would have to be told how to read (paths, above all).
inline CommandResult run_program(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  CommandResult result;
  char err_name[] = "/tmp/qor-command-err-XXXXXX";
  const int err_fd = ::mkstemp(err_name);
  if (err_fd < 0) return result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(err_fd);
    std::filesystem::remove(err_name);
    return result;
  }
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err_fd);
  if (spawned == 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        result.out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  }
  ::close(out[0]);
  result.err = read_file(err_name);
  std::filesystem::remove(err_name);
  return result;
}

// Whether an executable is at this path (tests name tools by full path).
inline bool have_tool(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace qor_testkit
