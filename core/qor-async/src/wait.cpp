// The suspension point of the kit and the task registry: the only code that
// talks to Asio's completion handlers and cancellation slots directly.

#include <algorithm>
#include <atomic>

#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>

#include "qor/async/wait.hpp"

namespace qor_async::detail {

using boost::system::error_code;

// One parked coroutine. Completed exactly once: by a wake from any thread
// or by cancellation, whichever claims it first. Cancellation handlers and
// the completion both run on the coroutine's executor (its strand), which
// is what orders a cancellation seen after a wake before that wake lands.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  Waiter(Handler h, asio::any_io_executor ex, asio::cancellation_slot slot,
         std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q)
      : handler_(std::move(h)),
        ex_(std::move(ex)),
        slot_(slot),
        keep_(std::move(keep)),
        mu_(&mu),
        q_(&q) {}

  // With the owner's mutex held: park unless notified since `seen`.
  void start(std::uint64_t seen) {
    if (slot_.is_connected()) {
      slot_.template emplace<CancelFn>(shared_from_this());
    }
    if (q_->epoch() != seen) {
      claimed_.store(true);
      post_finish(error_code{});
      return;
    }
    q_->waiters_.push_back(shared_from_this());
  }

  // With the owner's mutex held (the waiter is already out of the queue).
  bool wake() {
    if (claimed_.exchange(true)) return false;
    post_finish(error_code{});
    return true;
  }

 private:
  struct CancelFn {
    std::shared_ptr<Waiter> w;
    void operator()(asio::cancellation_type_t type) {
      if (type != asio::cancellation_type::none) w->on_cancel();
    }
  };

  void on_cancel() {
    cancel_seen_ = true;
    if (claimed_.exchange(true)) return;  // a wake is already on its way
    {
      std::lock_guard lock(*mu_);
      auto& ws = q_->waiters_;
      auto it = std::find(ws.begin(), ws.end(), shared_from_this());
      if (it != ws.end()) ws.erase(it);
    }
    post_finish(asio::error::operation_aborted);
  }

  // Deferred, not posted: when the wake comes from a worker of the same
  // io_context (a sender running as a task), the completion goes to that
  // worker's own queue instead of waking a sleeping worker for every item.
  // When the sender's handler returns, what it deferred joins the shared
  // queue, and a worker that takes a handler from there while more wait
  // wakes an idle one, so the receivers still spread over the workers.
  // Wakes from other threads are posted as before.
  void post_finish(error_code ec) {
    asio::defer(ex_, [self = shared_from_this(), ec]() mutable { self->finish(ec); });
  }

  void finish(error_code ec) {
    if (!ec && cancel_seen_) {
      // The coroutine is being stopped and will not act on this wake.
      std::lock_guard lock(*mu_);
      q_->notify_one();
      ec = asio::error::operation_aborted;
    }
    if (slot_.is_connected()) slot_.clear();
    auto h = std::move(handler_);
    keep_.reset();
    std::move(h)(ec);
  }

  Handler handler_;
  asio::any_io_executor ex_;
  asio::cancellation_slot slot_;
  std::shared_ptr<void> keep_;
  std::mutex* mu_;
  WaitQueue* q_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> cancel_seen_{false};  // strand-only in tasks; atomic for bare executors
};

void WaitQueue::notify_one() {
  ++epoch_;
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->wake()) return;
  }
}

void WaitQueue::notify_all() {
  ++epoch_;
  auto ws = std::move(waiters_);
  waiters_.clear();
  for (auto& w : ws) w->wake();
}

asio::awaitable<void> park(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q,
                           std::uint64_t seen_epoch) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<Waiter>(Waiter::Handler(std::move(handler)),
                                          asio::any_io_executor(ex), slot, keep, mu, q);
        std::lock_guard lock(mu);
        w->start(seen_epoch);
      },
      asio::use_awaitable);
}

}  // namespace qor_async::detail
