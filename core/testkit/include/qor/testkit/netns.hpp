#pragma once
// A network namespace of a test's own, with nothing named: a thread of the
// test process makes it with unshare and holds it, so it goes with the
// process however that ends (no `ip netns` name to clean up after a kill).
// Commands run inside through nsenter, and other threads of the test may
// join it to make their sockets there. Needs root (CAP_SYS_ADMIN).

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "qor/testkit/command.hpp"

namespace qor_testkit {

class NetNs {
 public:
  NetNs() {
    std::promise<pid_t> made;
    auto tid = made.get_future();
    thread_ = std::thread([this, &made] {
      if (::unshare(CLONE_NEWNET) != 0) {
        made.set_value(-1);
        return;
      }
      made.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      serve();
    });
    tid_ = tid.get();
  }
  ~NetNs() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // False where namespaces cannot be made (no root, or none in the kernel).
  bool ok() const { return tid_ > 0; }
  // The namespace as a file, while this object lives.
  std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid_) + "/ns/net";
  }

  // Runs a shell command inside; "" when it succeeded, else the command
  // and what it said.
  std::string sh(const std::string& command) const {
    const auto r = run_command("nsenter --net='" + path() + "' " + command);
    return r.status == 0 ? "" : command + ": " + r.err;
  }

  // Puts the calling thread in the namespace: sockets it makes from now on
  // are made there. False when it cannot.
  bool enter() const {
    const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool in = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return in;
  }

  // Runs `f` on the namespace's own thread and gives its result.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_all();
    return result.get();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;
  pid_t tid_ = -1;
};

}  // namespace qor_testkit
