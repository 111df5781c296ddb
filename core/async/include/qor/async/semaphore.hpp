#pragma once
// A counting semaphore for limits (handshakes in flight, parallel copies).
//
//   qor_async::Semaphore slots(64);         // copies share the same count
//   auto permit = co_await slots.acquire(); // released when dropped
//
// Waiters are woken whenever permits are returned and take them in the
// order they get to run; an acquire of n permits waits until n are free.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/async/wait.hpp"

namespace qor_async {

class Semaphore {
  struct State {
    std::mutex mu;
    std::size_t available;
    detail::WaitQueue q;
    void give_back(std::size_t n) {
      std::lock_guard lock(mu);
      available += n;
      q.notify_all();
    }
  };

 public:
  // Held permits; returned to the semaphore when dropped.
  class Permit {
   public:
    Permit() = default;
    Permit(std::shared_ptr<State> st, std::size_t n) : st_(std::move(st)), n_(n) {}
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }

    std::size_t count() const { return n_; }
    // Keeps the permits taken for good (the semaphore shrinks).
    void forget() {
      st_.reset();
      n_ = 0;
    }
    void release() {
      if (st_ && n_ > 0) st_->give_back(n_);
      st_.reset();
      n_ = 0;
    }

   private:
    std::shared_ptr<State> st_;
    std::size_t n_ = 0;
  };

  explicit Semaphore(std::size_t permits) : st_(std::make_shared<State>()) {
    st_->available = permits;
  }

  // Defined in src/semaphore.cpp: g++ compiles the coroutine this
  // instantiates into each file that includes it, used or not.
  asio::awaitable<Permit> acquire(std::size_t n = 1);

  std::optional<Permit> try_acquire(std::size_t n = 1) {
    std::lock_guard lock(st_->mu);
    if (st_->available < n) return std::nullopt;
    st_->available -= n;
    return Permit(st_, n);
  }

  void add_permits(std::size_t n) { st_->give_back(n); }

  std::size_t available() const {
    std::lock_guard lock(st_->mu);
    return st_->available;
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qor_async
