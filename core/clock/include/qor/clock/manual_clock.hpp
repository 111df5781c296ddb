#pragma once
// A clock whose wall and monotonic time the caller sets and advances. Used
// by tests to drive time-outs without waiting; timers of the async kit
// re-check their deadlines whenever it moves (see `on_change`).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qor/clock/clock.hpp"

namespace qor_clock {

class ManualClock final : public Clock {
 public:
  // Starts at wall 2026-06-01T00:00:00Z and monotonic 1000 s, so that
  // instants computed before "now" stay representable.
  static constexpr std::uint64_t kDefaultWallMs = 1'780'272'000'000;

  explicit ManualClock(std::uint64_t wall_ms = kDefaultWallMs,
                       MonoTime mono = MonoTime::from_parts(1000, 0));
  static std::shared_ptr<ManualClock> shared(std::uint64_t wall_ms = kDefaultWallMs);

  std::string describe() const override { return "ManualClock"; }
  std::uint64_t wall_ms() const override;
  MonoTime monotonic() const override;

  // Moves both wall and monotonic time forward.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall time only (it may go backwards, as a real wall clock can).
  void set_wall_ms(std::uint64_t wall_ms);

  // Listeners run after every change, on the thread that made it, and must
  // not block. The returned id removes the listener. Both are const so that
  // a holder of the shared `Clock` handle (which is const) can listen.
  using Listener = std::function<void()>;
  std::uint64_t on_change(Listener l) const;
  void remove_listener(std::uint64_t id) const;
  // How many listeners are in place: a test that must not move the clock
  // before a thread waits on it waits for this to grow.
  std::size_t listener_count() const;
  // How many listeners were ever put in place. A wait that ends and a new
  // one that starts at once leave `listener_count` as it was; this grows,
  // so a test can tell that a fresh wait began before it moves the clock.
  std::uint64_t listeners_added() const;
  // How many threads sleep in a `ClockWait` on this clock. Once a test has
  // seen it grow, a move it makes is seen by the sleeper when it wakes, not
  // half-way through its last look at the clock.
  std::size_t sleepers() const;

 private:
  friend class ClockWait;
  void add_sleepers(std::ptrdiff_t n) const;
  void notify();

  mutable std::mutex mu_;
  std::uint64_t wall_ms_;
  // Nanoseconds advanced but not yet a whole wall millisecond, so that many
  // small steps move the wall time as far as the monotonic time.
  std::int64_t wall_sub_ms_ns_ = 0;
  MonoTime mono_;
  mutable std::uint64_t next_id_ = 1;
  mutable std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> listeners_;
  mutable std::size_t sleepers_ = 0;
};

}  // namespace qor_clock
