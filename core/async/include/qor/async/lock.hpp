#pragma once
// Locks held across awaits: a `Mutex` and a fair reader-writer `RwLock`.
// Their guards are owned values (they keep the lock's state alive), so a
// guard can be moved into another task or stored beside what it protects.
//
//   qor_async::Mutex table;                  // copies share the same lock
//   auto g = co_await table.lock();          // released when `g` is dropped
//
//   qor_async::RwLock phone;
//   auto r = co_await phone.read();          // many readers at once
//   auto w = co_await qor_async::timeout(clock, 5s, phone.write());
//   auto w2 = co_await phone.write_for(clock, 5s);   // the same
//
// Both are fair: a request waits behind every earlier request, so a waiting
// writer keeps new readers out and cannot be starved. A request whose task
// is cancelled leaves the line at once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/time.hpp"
#include "qor/async/wait.hpp"
#include "qor/clock/clock.hpp"

namespace qor_async {

class RwLock {
  struct Request {
    std::uint64_t ticket;
    bool writer;
  };
  struct State {
    std::mutex mu;
    detail::WaitQueue q;
    std::deque<Request> line;
    std::uint64_t next_ticket = 0;
    std::size_t readers = 0;
    bool writing = false;

    void leave_line(std::uint64_t ticket) {
      for (auto it = line.begin(); it != line.end(); ++it) {
        if (it->ticket == ticket) {
          line.erase(it);
          break;
        }
      }
      q.notify_all();
    }
  };

  // Keeps a waiting request in line until it is admitted; a request whose
  // task ends first (cancelled) leaves the line here.
  struct Ticket {
    std::shared_ptr<State> st;
    std::uint64_t n = 0;
    bool admitted = false;
    ~Ticket() {
      if (admitted || !st) return;
      std::lock_guard lock(st->mu);
      st->leave_line(n);
    }
  };

 public:
  // A share of the lock: reading or writing, released when dropped.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)), writer_(o.writer_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        writer_ = o.writer_;
      }
      return *this;
    }
    ~Guard() { release(); }

    bool held() const { return st_ != nullptr; }
    bool writes() const { return st_ != nullptr && writer_; }
    void release() {
      if (!st_) return;
      const auto st = std::move(st_);
      std::lock_guard lock(st->mu);
      if (writer_) {
        st->writing = false;
      } else {
        --st->readers;
      }
      st->q.notify_all();
    }

   private:
    friend class RwLock;
    Guard(std::shared_ptr<State> st, bool writer) : st_(std::move(st)), writer_(writer) {}
    std::shared_ptr<State> st_;
    bool writer_ = false;
  };

  RwLock() : st_(std::make_shared<State>()) {}

  asio::awaitable<Guard> read() { return acquire(st_, false); }
  asio::awaitable<Guard> write() { return acquire(st_, true); }
  // `write` for at most `limit` on `clock`: Error::timed_out when the lock
  // did not come in time (the request has then left the line).
  // (In src/lock.cpp, as acquire is: the timeout is a coroutine.)
  asio::awaitable<std::expected<Guard, Error>> write_for(qor_clock::SharedClock clock,
                                                         std::chrono::nanoseconds limit);

  // Without waiting: a guard only when nobody holds or waits for a
  // conflicting share.
  std::optional<Guard> try_read() { return try_acquire(false); }
  std::optional<Guard> try_write() { return try_acquire(true); }

  // Readers holding the lock now, and whether a writer does.
  std::size_t readers() const {
    std::lock_guard lock(st_->mu);
    return st_->readers;
  }
  bool writing() const {
    std::lock_guard lock(st_->mu);
    return st_->writing;
  }

 private:
  static bool may_enter(const State& st, bool writer) {
    return writer ? (!st.writing && st.readers == 0) : !st.writing;
  }

  static void enter(State& st, bool writer) {
    if (writer) {
      st.writing = true;
    } else {
      ++st.readers;
    }
  }

  std::optional<Guard> try_acquire(bool writer) {
    std::lock_guard lock(st_->mu);
    if (!st_->line.empty() || !may_enter(*st_, writer)) return std::nullopt;
    enter(*st_, writer);
    return Guard(st_, writer);
  }

  // Defined in src/lock.cpp: g++ compiles a coroutine, and every coroutine
  // it instantiates, into each file that includes it, used or not.
  static asio::awaitable<Guard> acquire(std::shared_ptr<State> st, bool writer);

  std::shared_ptr<State> st_;
};

// A lock for one holder at a time, fair in the order of requests.
class Mutex {
 public:
  using Guard = RwLock::Guard;

  asio::awaitable<Guard> lock() { return lock_.write(); }
  std::optional<Guard> try_lock() { return lock_.try_write(); }
  bool locked() const { return lock_.writing(); }

 private:
  RwLock lock_;
};

}  // namespace qor_async
