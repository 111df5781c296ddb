#include "qor/desktop/instance/instance.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qor/async/thread.hpp"

namespace qor_desktop::instance {

char signal_byte(Signal s) { return s == Signal::quit ? 'q' : 's'; }

std::optional<Signal> signal_of(char byte) {
  if (byte == 'q') return Signal::quit;
  if (byte == 's') return Signal::show;
  return std::nullopt;
}

}  // namespace qor_desktop::instance

namespace qor_desktop::instance::imp {

namespace fs = std::filesystem;

namespace {

// How often a waiting read looks at the clock: the limit is kept on the
// shared clock, so that a test clock can end it.
constexpr int kTickMs = 20;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct Taker {
  static std::unique_ptr<Instance> make(fs::path socket_path, int listener, int lock_fd) {
    return std::unique_ptr<Instance>(new Instance(std::move(socket_path), listener, lock_fd));
  }
};

Instance::Instance(fs::path socket_path, int listener, int lock_fd)
    : socket_path_(std::move(socket_path)), listener_(listener), lock_fd_(lock_fd) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Instance::~Instance() {
  stopping_.store(true);
  if (wake_[1] >= 0) {
    const char b = 'x';
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
  close_fd(listener_);
  close_fd(lock_fd_);
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void Instance::listen(Handler handler, qor_clock::SharedClock clock) {
  handler_ = std::move(handler);
  clock_ = std::move(clock);
  thread_ = qor_async::start_thread("qor-instance", [this] { wait_loop(); });
}

void Instance::wait_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 100);
    if (stopping_.load()) return;
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // A failed accept (no descriptors left, a peer gone) must not end the
      // listener; wait a little so that a lasting failure does not spin.
      if (errno != EAGAIN && errno != EINTR) ::poll(nullptr, 0, 100);
      continue;
    }
    serve(conn);
    ::close(conn);
  }
}

void Instance::serve(int conn) {
  const auto deadline = clock_->monotonic().saturating_add(kReadLimit);
  char byte = 0;
  for (;;) {
    if (stopping_.load()) return;
    const auto got = ::read(conn, &byte, 1);
    if (got == 1) break;
    if (got == 0) return;  // closed before one byte
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (clock_->monotonic() >= deadline) return;
    pollfd pfd{conn, POLLIN, 0};
    ::poll(&pfd, 1, kTickMs);
  }
  if (auto s = signal_of(byte); s && handler_) handler_(*s);
}

std::expected<bool, InstanceError> a_copy_runs(const fs::path& folder, std::string_view name) {
  const fs::path lock_path = folder / (std::string(name) + ".lock");
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(
        InstanceError::io(errno, fmt::format("cannot open {}", lock_path.native())));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (rc == 0) return false;
  if (err == EWOULDBLOCK) return true;
  return std::unexpected(InstanceError::io(err, fmt::format("cannot lock {}", lock_path.native())));
}

std::expected<Taken, InstanceError> take(const Place& place, uid_t uid) {
  auto folder = prepare_socket_folder(place, uid);
  if (!folder) return std::unexpected(folder.error());
  const fs::path lock_path = *folder / (place.name + ".lock");
  const fs::path sock_path = *folder / (place.name + ".sock");

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    return std::unexpected(
        InstanceError::io(errno, fmt::format("cannot open {}", lock_path.native())));
  }
  int rc;
  do {
    rc = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return Taken{};
    return std::unexpected(
        InstanceError::io(err, fmt::format("cannot lock {}", lock_path.native())));
  }

  // A socket file left by a copy that died: the lock proves nobody serves it.
  if (::unlink(sock_path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    ::close(lock_fd);
    return std::unexpected(
        InstanceError::io(err, fmt::format("cannot remove {}", sock_path.native())));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock_path.native().size() >= sizeof(addr.sun_path)) {
    ::close(lock_fd);
    return std::unexpected(
        InstanceError::io(ENAMETOOLONG, fmt::format("cannot bind {}", sock_path.native())));
  }
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.native().size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 16) != 0) {
    const int err = errno;
    if (listener >= 0) ::close(listener);
    ::close(lock_fd);
    return std::unexpected(
        InstanceError::io(err, fmt::format("cannot listen on {}", sock_path.native())));
  }
  return Taken{Taker::make(sock_path, listener, lock_fd)};
}

}  // namespace qor_desktop::instance::imp
