/*
 * Keeps a wall time and a monotonic time that stand still until a caller moves them, then calls
 * the registered listeners. One mutex guards the times, the listener list and the sleeper count.
 * It is released before listeners run, so a listener may read the clock or change the list without
 * deadlock.
 */
#include "qor/clock/manual_clock.hpp"

namespace qor_clock {

ManualClock::ManualClock(std::uint64_t wall_ms, MonoTime mono) : wall_ms_(wall_ms), mono_(mono) {}

std::shared_ptr<ManualClock> ManualClock::shared(std::uint64_t wall_ms) {
  return std::make_shared<ManualClock>(wall_ms);
}

std::uint64_t ManualClock::wall_ms() const {
  std::lock_guard lock(mu_);
  return wall_ms_;
}

MonoTime ManualClock::monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    // A negative step leaves both times as they are, yet the listeners are still called.
    mono_ = mono_.saturating_add(d);
    if (d.count() > 0) {
      constexpr std::int64_t kNanosPerMs = 1'000'000;
      auto ms = static_cast<std::uint64_t>(d.count() / kNanosPerMs);
      // The part below a millisecond is carried to later calls: after four steps of 250 us it
      // reaches 1 000 000, which becomes one wall millisecond.
      wall_sub_ms_ns_ += d.count() % kNanosPerMs;
      if (wall_sub_ms_ns_ >= kNanosPerMs) {
        wall_sub_ms_ns_ -= kNanosPerMs;
        ++ms;
      }
      // Saturate like the system clock instead of wrapping to 1970.
      wall_ms_ = ms > ~std::uint64_t{0} - wall_ms_ ? ~std::uint64_t{0} : wall_ms_ + ms;
    }
  }
  notify();
}

void ManualClock::set_wall_ms(std::uint64_t wall_ms) {
  {
    std::lock_guard lock(mu_);
    wall_ms_ = wall_ms;
    wall_sub_ms_ns_ = 0;
  }
  notify();
}

std::uint64_t ManualClock::on_change(Listener l) const {
  std::lock_guard lock(mu_);
  auto id = next_id_++;
  // Held by shared pointer so that a callback removed while `notify` is running stays alive until
  // that round ends.
  listeners_.emplace_back(id, std::make_shared<Listener>(std::move(l)));
  return id;
}

void ManualClock::remove_listener(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& p) { return p.first == id; });
}

std::size_t ManualClock::listener_count() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

std::uint64_t ManualClock::listeners_added() const {
  std::lock_guard lock(mu_);
  // Ids count up from 1 and are not reused, so removed listeners stay in this total.
  return next_id_ - 1;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

void ManualClock::add_sleepers(std::ptrdiff_t n) const {
  std::lock_guard lock(mu_);
  sleepers_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(sleepers_) + n);
}

void ManualClock::notify() {
  // Copy first: a listener may add or remove listeners.
  std::vector<std::shared_ptr<Listener>> copy;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (auto& l : copy) (*l)();
}

}  // namespace qor_clock
