#pragma once
// The last network answer, kept because making one is slow. By the age of
// the stored answer for the same key (the listening port): below `max_age`
// it is handed out at once; from `max_age` up to 120 s it is handed out
// while at most one background read refreshes it; from 120 s, for another
// key or with nothing stored, the caller waits for a read, and concurrent
// callers for one key share that read (a flight). Ages are measured on the
// monotonic time of the cache's clock.
//
// Every call may block and runs on a thread that may: never on the async
// workers. The two mutexes are never held together, nor during a read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/clock/clock.hpp"
#include "qor/clock/mono_time.hpp"
#include "qor/clock/wait.hpp"

namespace qor_net::check {

using Duration = qor_clock::MonoTime::Duration;

// An answer older than this is never handed out, whatever `max_age` says.
inline constexpr Duration kKeptAtMost = std::chrono::seconds(120);
// How long a caller waits for the read of another before making its own.
inline constexpr Duration kFollowerWait = std::chrono::seconds(40);

// One slow read running for a key, shared by its leader and its followers.
class Flight {
 public:
  Flight(qor_clock::SharedClock clock, std::uint16_t key);
  std::uint16_t key() const { return key_; }
  // Waits until the flight has ended, at most 40 s; does not tell which.
  void wait() const;
  // Marks the flight ended and wakes its waiters.
  void end();

 private:
  qor_clock::ClockWait wake_;
  std::uint16_t key_;
  bool done_ = false;  // under wake_.mutex()
};

class SlowCache;

// Held by the caller that leads a flight; dropping it ends the flight.
class FlightGuard {
 public:
  FlightGuard(std::shared_ptr<SlowCache> cache, std::shared_ptr<Flight> flight);
  FlightGuard(FlightGuard&& other) noexcept = default;
  FlightGuard& operator=(FlightGuard&&) = delete;
  ~FlightGuard();

 private:
  std::shared_ptr<SlowCache> cache_;
  std::shared_ptr<Flight> flight_;
};

class SlowCache : public std::enable_shared_from_this<SlowCache> {
 public:
  using Read = std::function<nlohmann::json()>;
  // Starts the background refresh; throws (as std::thread does) when it
  // cannot. The default runs the job on a detached plain thread.
  using StartThread = std::function<void(std::function<void()> job)>;

  struct Turn {
    std::optional<FlightGuard> guard;  // set: this caller leads
    std::shared_ptr<Flight> flight;
  };

  static std::shared_ptr<SlowCache> create(qor_clock::SharedClock clock,
                                           StartThread start_thread = nullptr);

  // The answer for `key`: from the cache or from a read made now. With
  // `force` a read always runs (beside any flight) and replaces the stored
  // answer. A read that throws passes its exception on, except in the
  // background, where the stored answer stays.
  nlohmann::json get(std::uint16_t key, bool force, Duration max_age, const Read& read);
  // A copy of the stored answer with its age, when it was stored for `key`
  // and is younger than the larger of `max_age` and 120 s.
  std::optional<std::pair<Duration, nlohmann::json>> kept(std::uint16_t key,
                                                          Duration max_age) const;
  // Makes sure an answer for `key` (of any age) is stored.
  void warm(std::uint16_t key, const Read& read);
  // Stores a finished read, unless a newer one for the same key is stored.
  void store(std::uint16_t key, std::uint64_t generation, nlohmann::json answer);
  // Joins the running flight for `key`, or starts one and leads it.
  Turn turn(std::uint16_t key);

  // How many reads were started (the last read's generation).
  std::uint64_t reads() const { return reads_.load(); }
  bool refreshing() const { return refreshing_.load(); }

  SlowCache(qor_clock::SharedClock clock, StartThread start_thread);

 private:
  friend class FlightGuard;
  struct Latest {
    nlohmann::json answer;
    qor_clock::MonoTime read_at;
    std::uint64_t generation = 0;
    std::uint16_t key = 0;
  };

  std::uint64_t next_generation() { return reads_.fetch_add(1) + 1; }
  nlohmann::json read_and_store(std::uint16_t key, const Read& read);
  void refresh_in_background(std::uint16_t key, const Read& read);
  void remove_flight(const Flight* flight);

  qor_clock::SharedClock clock_;
  StartThread start_thread_;
  mutable std::mutex latest_mu_;
  std::optional<Latest> latest_;
  std::mutex flights_mu_;
  std::vector<std::shared_ptr<Flight>> flights_;
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<bool> refreshing_{false};
};

}  // namespace qor_net::check
