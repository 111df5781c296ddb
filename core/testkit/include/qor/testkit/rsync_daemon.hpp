#pragma once
// The outside tool a benchmark of a network copy is held against: rsync
// fetching one file or a whole tree from an rsync daemon on 127.0.0.1,
// started for the one copy and stopped after it. The daemon runs as the
// user that runs the benchmark (started by root it would take nobody's
// rights and might not read the share), and each copy is checked, outside
// the timing, to hold every regular file of the source with its size: a
// copy that moved nothing must not pass for a fast one.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "qor/testkit/command.hpp"

namespace qor_testkit {

// The regular files below `root` (or `root` itself when it is a file) by
// path relative to it, with their sizes; those whose relative path starts
// with `skip` (when not empty) are left out.
inline std::map<std::string, std::uintmax_t> rsync_file_sizes(const std::filesystem::path& root,
                                                              const std::string& skip = "") {
  namespace fs = std::filesystem;
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    out.emplace(".", fs::file_size(root, ec));
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!skip.empty() && rel.rfind(skip, 0) == 0) continue;
    out.emplace(rel, it->file_size(ec));
  }
  return out;
}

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
  std::ofstream(conf) << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid()
                      << "\n[m]\npath = " << share.string() << "\nread only = yes\n";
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
// `work` also holds the daemon's configuration; none too when the copy is
// not of the file's size.
inline std::optional<double> rsync_daemon_copy_seconds(const std::filesystem::path& file,
                                                       const std::filesystem::path& work) {
  const auto to = work / "rsync-copy";
  auto seconds =
      rsync_daemon_seconds(file.parent_path(), file.filename().string(), to, "--whole-file", work);
  if (seconds && rsync_file_sizes(to) != rsync_file_sizes(file)) seconds.reset();
  std::filesystem::remove(to);
  return seconds;
}

// Seconds for `rsync -a --whole-file` to copy the whole tree of `folder`
// (less what `exclude` names, an rsync pattern) from a daemon serving it
// into a new folder of `work`, the copy then removed; none when rsync
// failed or left out a file.
inline std::optional<double> rsync_daemon_tree_seconds(const std::filesystem::path& folder,
                                                       const std::filesystem::path& work,
                                                       const std::string& exclude = "") {
  const auto to = work / "rsync-tree";
  const std::string options =
      "-a --whole-file" + (exclude.empty() ? std::string() : " --exclude='" + exclude + "'");
  auto seconds = rsync_daemon_seconds(folder, "", to, options, work);
  // The exclusion is anchored at the share's top ("/.qor" leaves out .qor/).
  const std::string skip = exclude.empty() ? std::string() : exclude.substr(exclude[0] == '/');
  if (seconds && (rsync_file_sizes(to) != rsync_file_sizes(folder, skip + "/") ||
                  rsync_file_sizes(to).empty())) {
    seconds.reset();
  }
  std::filesystem::remove_all(to);
  return seconds;
}

}  // namespace qor_testkit
