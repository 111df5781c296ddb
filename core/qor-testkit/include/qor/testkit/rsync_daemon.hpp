#pragma once
// The outside tool a benchmark of a network copy is held against: rsync
// fetching one file or a whole tree from an rsync daemon on 127.0.0.1,
// started for the one copy and stopped after it.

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

// Seconds for `rsync <options>` to copy `what` of a daemon serving `share`
// to `to`; none when rsync failed. `work` holds the daemon's configuration.
inline std::optional<double> rsync_daemon_seconds(const std::filesystem::path& share,
                                                  const std::string& what,
                                                  const std::filesystem::path& to,
                                                  const std::string& options,
                                                  const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  using Steady = std::chrono::steady_clock;
  const fs::path conf = work / "rsyncd.conf";
  std::ofstream(conf) << "use chroot = no\n[m]\npath = " << share.string() << "\nread only = yes\n";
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
  std::optional<double> seconds;
  for (int attempt = 0; attempt < 100 && !seconds; ++attempt) {
    fs::remove_all(to);
    const auto t0 = Steady::now();
    const auto r = run_command("rsync " + options + " 'rsync://127.0.0.1:" + std::to_string(port) +
                               "/m/" + what + "' '" + to.string() + "'");
    if (r.status == 0) {
      seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    } else {
      ::usleep(50'000);  // the daemon is still starting
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return seconds;
}

// Seconds for `rsync --whole-file` to copy `file` from a daemon serving its
// folder into `work`, the copy then removed; none when rsync failed.
// `work` also holds the daemon's configuration.
inline std::optional<double> rsync_daemon_copy_seconds(const std::filesystem::path& file,
                                                       const std::filesystem::path& work) {
  const auto to = work / "rsync-copy";
  auto seconds =
      rsync_daemon_seconds(file.parent_path(), file.filename().string(), to, "--whole-file", work);
  std::filesystem::remove(to);
  return seconds;
}

// Seconds for `rsync -a --whole-file` to copy the whole tree of `folder`
// (less what `exclude` names, an rsync pattern) from a daemon serving it
// into a new folder of `work`, the copy then removed; none when rsync
// failed.
inline std::optional<double> rsync_daemon_tree_seconds(const std::filesystem::path& folder,
                                                       const std::filesystem::path& work,
                                                       const std::string& exclude = "") {
  const auto to = work / "rsync-tree";
  const std::string options =
      "-a --whole-file" + (exclude.empty() ? std::string() : " --exclude='" + exclude + "'");
  auto seconds = rsync_daemon_seconds(folder, "", to, options, work);
  std::filesystem::remove_all(to);
  return seconds;
}

}  // namespace qor_testkit
