#pragma once
// The held single copy: an exclusive lock on "<name>.lock" for the life of
// the process and a local stream listener on "<name>.sock" beside it. A
// second start connects and sends one byte, "q" (quit) or "s" (show), and
// gets no answer.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "qor/clock/clock.hpp"
#include "qor/desktop/instance/error.hpp"
#include "qor/desktop/instance/place.hpp"

namespace qor_desktop::instance {

enum class Signal { quit, show };

// The byte of a signal, and the signal of a byte (none for any other).
char signal_byte(Signal s);
std::optional<Signal> signal_of(char byte);

inline constexpr std::chrono::seconds kReadLimit{2};
inline constexpr int kSendAttempts = 50;
inline constexpr std::chrono::milliseconds kSendPause{100};

}  // namespace qor_desktop::instance

namespace qor_desktop::instance::imp {

class Instance {
 public:
  using Handler = std::function<void(Signal)>;

  // Removes the socket file and closes the listener and the lock file (the
  // lock goes with it); stops the listener thread first.
  ~Instance();
  Instance(Instance&&) = delete;
  Instance& operator=(Instance&&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Starts the listener thread "qor-instance", which hands every signal to
  // `handler` in arrival order. `clock` times the 2 s read limit of a
  // connection.
  void listen(Handler handler, qor_clock::SharedClock clock);

 private:
  friend struct Taker;
  Instance(std::filesystem::path socket_path, int listener, int lock_fd);
  void wait_loop();
  void serve(int conn);

  std::filesystem::path socket_path_;
  int listener_ = -1;
  int lock_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  Handler handler_;
  qor_clock::SharedClock clock_;
  std::thread thread_;
};

// The result of taking the single copy: the held copy, or none when
// another copy holds the lock.
struct Taken {
  std::unique_ptr<Instance> instance;
  bool another_runs() const { return instance == nullptr; }
};

// Takes the single copy at `place`: makes and checks the folder, locks the
// lock file without waiting, removes a stale socket file and binds.
std::expected<Taken, InstanceError> take(const Place& place, uid_t uid);

// True when another process holds the lock of `name` in `folder`.
std::expected<bool, InstanceError> a_copy_runs(const std::filesystem::path& folder,
                                               std::string_view name);

// Waits between attempts of a sender; tests replace it.
using Pause = std::function<void(std::chrono::milliseconds)>;
void real_pause(std::chrono::milliseconds d);

// Sends one signal to the copy at `place`: true when it took it, false when
// no copy runs. A copy that holds the lock but does not listen yet is tried
// again after a pause, 50 times in all.
std::expected<bool, InstanceError> signal_with(const Place& place, uid_t uid, bool quit,
                                               const Pause& pause = real_pause);
// The same at the run place of this process.
std::expected<bool, InstanceError> signal(bool quit);

}  // namespace qor_desktop::instance::imp
