/*
 * Delivers a one-byte show or quit signal to the running copy over its Unix socket. signal_with
 * tries to connect and, when nobody listens, asks a_copy_runs whether a copy exists: if none does
 * it gives up at once, otherwise it pauses and tries again. The result is true when the byte was
 * sent, false when nobody took it, and an error for other failures.
 */
#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qor/desktop/instance/instance.hpp"

namespace qor_desktop::instance::imp {

namespace fs = std::filesystem;

void real_pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace {

// One attempt: 1 delivered, 0 nobody listens (not found or refused), or
// the error.
std::expected<bool, InstanceError> try_send(const fs::path& sock_path, char byte) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path itself is refused as well, because the copy below also takes the
  // closing zero.
  if (sock_path.native().size() >= sizeof(addr.sun_path)) {
    return std::unexpected(
        InstanceError::io(ENAMETOOLONG, fmt::format("cannot connect to {}", sock_path.native())));
  }
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(InstanceError::io(errno, "cannot make a local socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // ENOENT means there is no socket file; ECONNREFUSED means a file is there but nobody listens
    // on it, as after a killed copy.
    if (err == ENOENT || err == ECONNREFUSED) return false;
    return std::unexpected(
        InstanceError::io(err, fmt::format("cannot connect to {}", sock_path.native())));
  }
  ssize_t n;
  do {
    // If the peer has already closed, MSG_NOSIGNAL turns the SIGPIPE that would end this process
    // into an EPIPE error.
    n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n == 1) return true;
  return std::unexpected(
      InstanceError::io(n < 0 ? err : EIO, fmt::format("cannot write to {}", sock_path.native())));
}

}  // namespace

std::expected<bool, InstanceError> signal_with(const Place& place, uid_t uid, bool quit,
                                               const Pause& pause) {
  const fs::path folder = socket_folder(place, uid);
  const fs::path sock_path = folder / (place.name + ".sock");
  const char byte = signal_byte(quit ? Signal::quit : Signal::show);
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    auto sent = try_send(sock_path, byte);
    // Errors and deliveries both end the loop; only "nobody listens" goes on to the lock check.
    if (!sent || *sent) return sent;
    auto runs = a_copy_runs(folder, place.name);
    if (!runs) return std::unexpected(runs.error());
    if (!*runs) return false;
    // A copy holds the lock but is not listening yet: it is starting.
    pause(kSendPause);
  }
  return false;
}

std::expected<bool, InstanceError> signal(bool quit) {
  const auto env = PlaceEnv::from_process();
  return signal_with(runtime_place(env), env.uid, quit);
}

}  // namespace qor_desktop::instance::imp
