#pragma once
// The outside tool a benchmark of a network copy is held against: rsync
// fetching one file from an rsync daemon on 127.0.0.1, started for the one
// copy and stopped after it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qor/testkit/command.hpp"

namespace qor_testkit {

// Seconds for `rsync --whole-file` to copy `file` from a daemon serving its
// folder into `work`, the copy then removed; none when rsync failed.
// `work` also holds the daemon's configuration.
inline std::optional<double> rsync_daemon_copy_seconds(const std::filesystem::path& file,
                                                       const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  using Steady = std::chrono::steady_clock;
  const fs::path conf = work / "rsyncd.conf";
  std::ofstream(conf) << "use chroot = no\n[m]\npath = " << file.parent_path().string()
                      << "\nread only = yes\n";
  // A benchmark runs alone; the port only needs to differ between runs
  // started together.
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string port_arg = "--port=" + std::to_string(port);
    const std::string conf_arg = "--config=" + conf.string();
    ::execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", port_arg.c_str(),
             conf_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path to = work / "rsync-copy";
  std::optional<double> seconds;
  for (int attempt = 0; attempt < 100 && !seconds; ++attempt) {
    fs::remove(to);
    const auto t0 = Steady::now();
    const auto r = run_command("rsync --whole-file 'rsync://127.0.0.1:" + std::to_string(port) +
                               "/m/" + file.filename().string() + "' '" + to.string() + "'");
    if (r.status == 0) {
      seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    } else {
      ::usleep(50'000);  // the daemon is still starting
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove(to);
  return seconds;
}

}  // namespace qor_testkit
