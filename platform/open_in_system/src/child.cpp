/*
 * Starts one program with posix_spawn and gives its exit a bounded wait. run builds the argument
 * and environment arrays, redirects the three standard streams, spawns, and leaves the reaping to
 * a detached thread that runs wait_for_child. That thread and the caller share one Shared object:
 * the thread stores the Exit under its mutex and notifies, while the caller waits up to the limit
 * and may return first.
 */
#include "child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "qor/clock/wait.hpp"

namespace qor_open_in_system::detail {
namespace {

// The most of a child's output kept: the one query read answers in a line.
constexpr std::size_t kMaxOutput = 64 * 1024;

// Held by shared_ptr from both sides, since run may time out and return while the thread still
// needs the mutex and a place for the result.
struct Shared {
  explicit Shared(qor_clock::SharedClock clock) : wait(std::move(clock)) {}
  qor_clock::ClockWait wait;
  std::optional<Exit> exit;
};

// Owns the spawn actions so that every return from run destroys them; a copy would destroy the
// same object twice.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    // The engine ignores SIGPIPE and its threads may block signals; a
    // desktop program must start with the defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Exit wait_for_child(pid_t pid, int out_fd) {
  Exit e;
  if (out_fd >= 0) {
    char buf[4096];
    for (;;) {
      // Read to end of file before waitpid: a child blocked on a full pipe would never exit.
      const ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n > 0) {
        // Past 64 KiB the bytes are read but dropped, so the child can go on writing. With 65,000
        // bytes kept, a read of 4,096 adds 536.
        if (e.out.size() < kMaxOutput)
          e.out.append(
              buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - e.out.size()));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(out_fd);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  e.waited = r == pid;
  // A child ended by a signal keeps status -1 although waited is true.
  if (e.waited && WIFEXITED(status)) e.status = WEXITSTATUS(status);
  return e;
}

}  // namespace

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const EnvList& env, bool capture, const qor_clock::SharedClock& clock,
              std::chrono::nanoseconds limit) {
  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  std::vector<char*> argv;
  std::string arg0 = program.native();
  argv.push_back(arg0.data());
  std::vector<std::string> arg_copies = args;
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once env_lines is complete, because growing it could move the strings
  // they point to.
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of children that other threads start meanwhile; the copy
  // dup2 makes on standard output does not carry the flag.
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  SpawnActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture)
    ::posix_spawn_file_actions_adddup2(fa.get(), pipe_fds[1], STDOUT_FILENO);
  else
    ::posix_spawn_file_actions_addopen(fa.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(fa.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of the engine's (its listening socket, the index) leaks in.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  SpawnAttr attr;
  pid_t pid = -1;
  const int err =
      ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  // The parent's write end must go, or the reading thread would never see end of file.
  if (capture) ::close(pipe_fds[1]);
  if (err != 0) {
    if (capture) ::close(pipe_fds[0]);
    return {};
  }

  auto shared = std::make_shared<Shared>(clock);
  const int out_fd = capture ? pipe_fds[0] : -1;
  try {
    std::thread([shared, pid, out_fd] {
      Exit e = wait_for_child(pid, out_fd);
      {
        std::lock_guard lock(shared->wait.mutex());
        shared->exit = std::move(e);
      }
      shared->wait.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait for it: the child is left to run, unreaped.
    if (out_fd >= 0) ::close(out_fd);
    return RunResult{Ran::still_running, {}};
  }
  std::unique_lock lock(shared->wait.mutex());
  // The predicate is tested under the mutex, so an exit stored before this wait begins is still
  // seen.
  if (!shared->wait.wait_for(lock, limit, [&] { return shared->exit.has_value(); }))
    return RunResult{Ran::still_running, {}};
  return RunResult{Ran::exited, *shared->exit};
}

}  // namespace qor_open_in_system::detail
