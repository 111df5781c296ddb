#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "walker.hpp"
#include "watcher_impl.hpp"

namespace qor_file_events {

using detail::Actions;
using detail::WalkOptions;

namespace {

// Carries out what translating asks, collecting what is to be delivered.
class Driver final : public Actions {
 public:
  Driver(Watcher::Impl& w, std::vector<Result>& out) : w_(w), out_(out) {}

  void event(Event e) override { out_.push_back(std::move(e)); }
  void error(Error e) override { out_.push_back(std::unexpected(std::move(e))); }

  void walk_new(const std::string& path) override {
    walk(path, {.recursive = true, .announce = true});
  }
  void rewalk(const std::string& path) override { walk(path, {.recursive = true}); }

  void unwatch(const std::vector<int>& wds) override {
    // The folder may be gone already, taking its watch with it: nothing to report.
    for (int wd : wds) w_.kernel->remove_watch(w_.fd, wd);
  }

  void resync() override {
    std::unordered_set<int> met;
    auto roots = w_.table.roots();
    for (const auto& root : roots) walk(root.path, {.recursive = root.recursive, .marks = &met});
    // Watches not met again stand for folders that are gone or were moved
    // while records were lost: their paths can no longer be trusted.
    for (int wd : w_.table.descriptors()) {
      if (met.contains(wd)) continue;
      w_.table.erase(wd);
      w_.kernel->remove_watch(w_.fd, wd);
    }
  }

 private:
  // A folder that is gone by the time it is walked is no failure: the
  // records of its removal follow.
  void walk(const std::string& path, const WalkOptions& options) {
    auto r = detail::walk(*w_.kernel, w_.fd, w_.table, path, options, out_);
    if (!r && !detail::vanished(r.error())) error(std::move(r.error()));
  }

  Watcher::Impl& w_;
  std::vector<Result>& out_;
};

int wait_ms(const qor_clock::Clock& clock, std::optional<qor_clock::MonoTime> deadline) {
  if (!deadline) return -1;
  auto now = clock.monotonic();
  if (*deadline <= now) return 0;
  // Rounded up, so that the wake-up is never before the deadline.
  auto ms = (deadline->saturating_since(now).count() + 999'999) / 1'000'000;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

Watcher::Impl::Impl(std::shared_ptr<detail::Kernel> k, Handler h, Options o)
    : kernel(std::move(k)),
      handler(std::move(h)),
      clock(o.clock ? std::move(o.clock) : qor_clock::SystemClock::shared()),
      translator(table, o.rename_wait) {}

Watcher::Impl::~Impl() { stop(); }

void Watcher::Impl::deliver(std::vector<Result>& out) {
  if (out.empty()) return;
  std::lock_guard lock(deliver_mu);
  for (auto& r : out) handler(std::move(r));
  out.clear();
}

void Watcher::Impl::run() {
  // Room for hundreds of records even with long names (a record is 16
  // bytes and its padded name).
  std::vector<std::byte> buffer(64 * 1024);
  std::vector<Result> out;
  for (;;) {
    int timeout;
    {
      std::lock_guard lock(mu);
      timeout = wait_ms(*clock, translator.next_deadline());
    }
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.push_back(std::unexpected(Error::from_errno(errno, "wait for folder events", {})));
      deliver(out);
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      out.push_back(std::unexpected(
          Error(ErrorKind::read_failed, {}, 0, "read folder events: the descriptor failed")));
      deliver(out);
      return;
    }
    if (fds[0].revents & POLLIN) {
      long got = kernel->read(fd, buffer);
      if (got == -EAGAIN || got == -EINTR) continue;
      if (got <= 0) {
        int err = static_cast<int>(-got);
        std::string why = got == 0 ? std::string("nothing was read")
                                   : fmt::format("{} (os error {})", std::strerror(err), err);
        out.push_back(std::unexpected(
            Error(ErrorKind::read_failed, {}, err, fmt::format("read folder events: {}", why))));
        deliver(out);
        return;
      }
      std::lock_guard lock(mu);
      Driver driver(*this, out);
      translator.feed(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)),
                      clock->monotonic(), driver);
    }
    {
      std::lock_guard lock(mu);
      Driver driver(*this, out);
      translator.expire(clock->monotonic(), driver);
    }
    deliver(out);
  }
}

std::expected<void, Error> Watcher::Impl::watch(std::string_view path_view, Mode mode) {
  std::string path(path_view);
  // Trailing slashes would double up when names are joined on.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!path.starts_with('/')) {
    return std::unexpected(Error(ErrorKind::invalid_path, path, 0,
                                 fmt::format("watch {:?}: not an absolute path", path)));
  }
  std::vector<Result> out;
  std::expected<void, Error> r;
  {
    std::lock_guard lock(mu);
    if (stopped) {
      return std::unexpected(
          Error(ErrorKind::system, path, 0, fmt::format("watch {}: the watcher is stopped", path)));
    }
    const bool recursive = mode == Mode::recursive;
    r = detail::walk(*kernel, fd, table, path, WalkOptions{.recursive = recursive}, out);
    if (r) table.add_root(path, recursive);
  }
  deliver(out);
  return r;
}

void Watcher::Impl::stop() {
  std::lock_guard stopping(stop_mu);
  if (reader.joinable()) {
    std::uint64_t one = 1;
    // An eventfd write of 1 fails only when the counter would overflow.
    [[maybe_unused]] auto w = ::write(stop_fd, &one, sizeof one);
    reader.join();
  }
  std::lock_guard lock(mu);
  stopped = true;
  if (fd >= 0) ::close(fd);
  if (stop_fd >= 0) ::close(stop_fd);
  fd = stop_fd = -1;
}

namespace detail {

std::expected<Watcher, Error> create_watcher(std::shared_ptr<Kernel> kernel, Handler handler,
                                             Options options) {
  auto impl =
      std::make_unique<Watcher::Impl>(std::move(kernel), std::move(handler), std::move(options));
  int fd = impl->kernel->init();
  if (fd < 0) return std::unexpected(Error::from_errno(-fd, "start watching folders", {}));
  impl->fd = fd;
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0)
    return std::unexpected(Error::from_errno(errno, "start watching folders", {}));
  try {
    impl->reader = std::thread([w = impl.get()] { w->run(); });
    // Named here rather than by the thread itself, so it has its name
    // before anyone can look.
    ::pthread_setname_np(impl->reader.native_handle(), "qor-inotify");
  } catch (const std::system_error& e) {
    return std::unexpected(Error(ErrorKind::system, {}, e.code().value(),
                                 fmt::format("start the thread qor-inotify: {}", e.what())));
  }
  return Watcher(std::move(impl));
}

}  // namespace detail

std::expected<Watcher, Error> Watcher::create(Handler handler, Options options) {
  return detail::create_watcher(detail::system_kernel(), std::move(handler), std::move(options));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

std::expected<void, Error> Watcher::watch(std::string_view path, Mode mode) {
  if (!impl_) {
    return std::unexpected(
        Error(ErrorKind::system, std::string(path), 0, "watch: the watcher was moved from"));
  }
  return impl_->watch(path, mode);
}

void Watcher::stop() {
  if (impl_) impl_->stop();
}

}  // namespace qor_file_events
