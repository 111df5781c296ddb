#pragma once
// A program a test starts and ends: its standard error (and output) go to a
// file the test reads, and a process still running when the handle goes is
// killed and reaped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qor_testkit {

class Process {
 public:
  // Runs `program` with `args`; its standard error goes to `log` (made
  // afresh), its standard output to /dev/null.
  Process(const std::filesystem::path& program, std::vector<std::string> args,
          const std::filesystem::path& log) {
    args.insert(args.begin(), program.string());
    args_ = std::move(args);
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    spawned_ = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (spawned_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool spawned() const { return spawned_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (spawned_ && !reaped_) ::kill(pid_, sig);
  }
  // The exit code once it ends; -1 when a signal ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
};

}  // namespace qor_testkit
