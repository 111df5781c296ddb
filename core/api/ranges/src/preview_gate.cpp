/*
 * Hands out a fixed number of permits to coroutines and queues the rest. A returned permit goes
 * straight to the front waiter without passing through the free count, so a newcomer cannot
 * overtake. The `granted` flag is what gives a waiter its permit; the wake-up only makes it look
 * again under the mutex.
 */
#include "qor/api/ranges/preview_gate.hpp"

#include "qor/async/notify.hpp"

namespace qor_api::ranges {

struct FifoGate::State {
  struct Waiter {
    qor_async::Notify wake;
    bool granted = false;
  };
  mutable std::mutex mu;
  // Free permits; `permits` is the fixed total.
  std::size_t available = 0;
  std::size_t permits = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> queue;

  // Hands a permit to the longest waiter, else keeps it. Under `mu`.
  void pass_on() {
    if (queue.empty()) {
      ++available;
      return;
    }
    auto w = std::move(queue.front());
    queue.pop_front();
    w->granted = true;
    w->wake.notify_one();
  }
};

FifoGate::FifoGate(std::size_t permits) : st_(std::make_shared<State>()) {
  st_->available = permits;
  st_->permits = permits;
}

void FifoGate::Permit::release() {
  // A default, moved-from or already released permit holds nothing, so releasing twice returns it
  // once.
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  st_->pass_on();
  st_.reset();
}

FifoGate::Permit& FifoGate::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The permit held so far must be given back first; overwriting the pointer alone would lose it
    // for good.
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

asio::awaitable<std::optional<FifoGate::Permit>> FifoGate::acquire() {
  auto st = st_;
  auto w = std::make_shared<State::Waiter>();
  {
    std::lock_guard lock(st->mu);
    if (st->closed) co_return std::nullopt;
    if (st->queue.empty() && st->available > 0) {
      --st->available;
      co_return Permit(st);
    }
    st->queue.push_back(w);
  }
  // A waiter stopped before it took its turn leaves the queue, or passes a
  // permit it was already given to the next.
  struct Leave {
    std::shared_ptr<State> st;
    std::shared_ptr<State::Waiter> w;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      std::lock_guard lock(st->mu);
      if (w->granted) {
        st->pass_on();
        return;
      }
      std::erase(st->queue, w);
    }
  } leave{st, w};
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (w->granted) {
        // Set before returning, or the destructor of `leave` would pass on the same permit a
        // second time.
        leave.taken = true;
        co_return Permit(st);
      }
      // Looked at after `granted`, so a waiter that already has a permit keeps it when the gate
      // closes.
      if (st->closed) {
        std::erase(st->queue, w);
        leave.taken = true;
        co_return std::nullopt;
      }
    }
    co_await w->wake.notified();
  }
}

void FifoGate::close() {
  std::lock_guard lock(st_->mu);
  st_->closed = true;
  // Waiters stay queued here; each removes itself when it wakes.
  for (auto& w : st_->queue) w->wake.notify_one();
}

std::size_t FifoGate::held() const {
  std::lock_guard lock(st_->mu);
  // Counts a permit granted to a waiter that has not run yet.
  return st_->permits - st_->available;
}

std::size_t FifoGate::waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->queue.size();
}

PreviewGates& gates() {
  static PreviewGates g;
  return g;
}

}  // namespace qor_api::ranges
