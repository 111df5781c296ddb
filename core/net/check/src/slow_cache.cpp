/*
 * Serves the stored answer by its age and decides who makes the next read. A caller who finds
 * nothing usable takes a turn: the leader reads, stores and then ends the flight, and followers
 * wait and look at the store again. Generations are handed out when reads start, so the store can
 * tell a late result from a newer one.
 */
#include "qor/net/check/slow_cache.hpp"

#include <algorithm>
#include <thread>

namespace qor_net::check {

using nlohmann::json;

Flight::Flight(qor_clock::SharedClock clock, std::uint16_t key)
    : wake_(std::move(clock)), key_(key) {}

void Flight::wait() const {
  std::unique_lock lock(wake_.mutex());
  // The condition is tested before sleeping, so a flight that has already ended returns at once.
  wake_.wait_for(lock, kFollowerWait, [this] { return done_; });
}

void Flight::end() {
  {
    // Setting the flag under the waiters' mutex keeps a waiter from missing the wake-up between
    // its test and its sleep.
    std::lock_guard lock(wake_.mutex());
    done_ = true;
  }
  wake_.notify_all();
}

FlightGuard::FlightGuard(std::shared_ptr<SlowCache> cache, std::shared_ptr<Flight> flight)
    : cache_(std::move(cache)), flight_(std::move(flight)) {}

FlightGuard::~FlightGuard() {
  if (!flight_) return;  // moved from
  // Out of the list before its waiters wake, so that a waiter that finds
  // nothing usable starts a new flight rather than joining this one.
  cache_->remove_flight(flight_.get());
  flight_->end();
}

std::shared_ptr<SlowCache> SlowCache::create(qor_clock::SharedClock clock,
                                             StartThread start_thread) {
  // The cache must be owned by a shared_ptr, since turn and the background refresh call
  // shared_from_this, which throws otherwise.
  return std::make_shared<SlowCache>(std::move(clock), std::move(start_thread));
}

SlowCache::SlowCache(qor_clock::SharedClock clock, StartThread start_thread)
    : clock_(std::move(clock)), start_thread_(std::move(start_thread)) {
  if (!start_thread_) {
    start_thread_ = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  }
}

json SlowCache::read_and_store(std::uint16_t key, const Read& read) {
  const auto generation = next_generation();
  json answer = read();
  store(key, generation, answer);
  return answer;
}

json SlowCache::get(std::uint16_t key, bool force, Duration max_age, const Read& read) {
  if (force) return read_and_store(key, read);
  if (auto stored = kept(key, max_age)) {
    // With a max_age of 30 s, an answer aged 10 s returns here, one aged 50 s also asks for a
    // refresh below, and one aged 120 s is not returned by kept.
    if (stored->first < max_age) return std::move(stored->second);
    // exchange gives back the old value, so only the caller that turns false into true starts a
    // refresh. The flag is shared by all keys.
    if (!refreshing_.exchange(true)) refresh_in_background(key, read);
    return std::move(stored->second);
  }
  auto t = turn(key);
  if (t.guard) {
    json answer = read_and_store(key, read);
    // The answer is stored before the flight ends, so woken followers can find it. If the read
    // throws, the guard's destructor ends the flight instead.
    t.guard.reset();
    return answer;
  }
  t.flight->wait();
  if (auto stored = kept(key, max_age)) return std::move(stored->second);
  // Reached when the leader's read failed or outlasted the wait; this read runs outside any
  // flight.
  return read_and_store(key, read);
}

void SlowCache::refresh_in_background(std::uint16_t key, const Read& read) {
  const auto generation = next_generation();
  // The job owns a reference to the cache and a copy of the read, as it may outlive both the
  // caller and the caller's arguments.
  auto job = [self = shared_from_this(), key, generation, read] {
    try {
      self->store(key, generation, read());
    } catch (...) {
      // The stored answer stays; the next stale request tries again.
    }
    self->refreshing_.store(false);
  };
  try {
    start_thread_(std::move(job));
  } catch (...) {
    // Without its thread no refresh runs: a later request must be free to
    // start one.
    refreshing_.store(false);
  }
}

std::optional<std::pair<Duration, json>> SlowCache::kept(std::uint16_t key,
                                                         Duration max_age) const {
  const auto now = clock_->monotonic();
  std::lock_guard lock(latest_mu_);
  if (!latest_ || latest_->key != key) return std::nullopt;
  const auto age = now.saturating_since(latest_->read_at);
  if (age >= std::max(max_age, kKeptAtMost)) return std::nullopt;
  return std::pair{age, latest_->answer};
}

void SlowCache::warm(std::uint16_t key, const Read& read) {
  {
    std::lock_guard lock(latest_mu_);
    if (latest_ && latest_->key == key) return;
  }
  auto t = turn(key);
  if (!t.guard) {
    t.flight->wait();
    return;
  }
  // The guard lives until the function returns, so the flight ends after the store, or when the
  // read throws.
  read_and_store(key, read);
}

void SlowCache::store(std::uint16_t key, std::uint64_t generation, json answer) {
  const auto now = clock_->monotonic();
  std::lock_guard lock(latest_mu_);
  // A read that started earlier and ended later must not hide a newer one.
  if (latest_ && latest_->key == key && latest_->generation > generation) return;
  latest_ = Latest{std::move(answer), now, generation, key};
}

SlowCache::Turn SlowCache::turn(std::uint16_t key) {
  // Search and insertion share one lock, so two callers cannot both become leader for the same
  // key.
  std::lock_guard lock(flights_mu_);
  auto same = std::ranges::find_if(flights_, [key](const auto& f) { return f->key() == key; });
  if (same != flights_.end()) return Turn{std::nullopt, *same};
  auto flight = std::make_shared<Flight>(clock_, key);
  flights_.push_back(flight);
  return Turn{FlightGuard(shared_from_this(), flight), flight};
}

void SlowCache::remove_flight(const Flight* flight) {
  std::lock_guard lock(flights_mu_);
  std::erase_if(flights_, [flight](const auto& f) { return f.get() == flight; });
}

}  // namespace qor_net::check
