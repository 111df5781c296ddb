// The suspension point of the kit and the task registry: the only code that
// talks to Asio's completion handlers and cancellation slots directly.

#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>

#include "qor/async/wait.hpp"

namespace qor_async::detail {

using boost::system::error_code;

struct WaiterAccess {
  // Installed in the coroutine's cancellation slot while it waits.
  // Cancellation handlers and the completion both run on the coroutine's
  // executor (its strand), which is what orders a cancellation seen after a
  // wake before that wake lands.
  struct CancelFn {
    Waiter* w;
    void operator()(asio::cancellation_type_t type) {
      if (type != asio::cancellation_type::none) w->on_cancel();
    }
  };

  // Resumes the parked coroutine; `w` lives in a frame that `h` owns.
  struct Completion {
    Waiter* w;
    Waiter::Handler h;
    error_code ec;

    void operator()() {
      if (!ec && w->cancel_seen_.load()) {
        // The coroutine is being stopped and will not act on this wake.
        std::lock_guard lock(*w->mu_);
        w->q_->notify_one();
        ec = asio::error::operation_aborted;
      }
      if (w->armed_) {
        w->slot_.clear();
        w->armed_ = false;
      }
      std::move(h)(ec);
    }
  };

  // Runs as the coroutine's wait starts (on its executor, after it has
  // suspended): park unless notified since `seen`.
  static void start(Waiter& w, Waiter::Handler h, std::mutex& mu, WaitQueue& q,
                    std::uint64_t seen) {
    w.mu_ = &mu;
    w.q_ = &q;
    w.slot_ = asio::get_associated_cancellation_slot(h);
    w.handler_.emplace(std::move(h));
    if (w.slot_.is_connected()) {
      w.slot_.emplace<CancelFn>(&w);
      w.armed_ = true;
    }
    std::lock_guard lock(mu);
    if (q.epoch() != seen) {
      w.complete(error_code{});
      return;
    }
    q.push_back(&w);
  }
};

namespace {

// Deferred, not posted: when the wake comes from a worker of the same
// io_context (a sender running as a task), the completion goes to that
// worker's own queue instead of waking a sleeping worker for every item.
// When the sender's handler returns, what it deferred joins the shared
// queue, and a worker that takes a handler from there while more wait
// wakes an idle one, so the receivers still spread over the workers. Wakes
// from other threads are posted as before.
//
// Tasks run on a strand behind the type-erased executor. Handing the
// completion to that strand directly spares the copies of the erased
// executor (each a heap allocation, as a strand does not fit in place)
// that deferring through it would make.
template <class Fn>
void schedule(const asio::any_io_executor& ex, Fn&& fn) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    asio::defer(*strand, std::forward<Fn>(fn));
  } else {
    asio::defer(ex, std::forward<Fn>(fn));
  }
}

}  // namespace

Waiter::~Waiter() {
  // Only a waiter that was woken or cancelled ends: while linked, its frame
  // is owned by the handler it holds. Unlinking here keeps the queue sound
  // should that ever change.
  if (linked_) {
    std::lock_guard lock(*mu_);
    if (linked_) q_->unlink(this);
  }
  if (armed_) slot_.clear();
}

void Waiter::complete(error_code ec) {
  Handler h = std::move(*handler_);
  handler_.reset();
  const auto ex = asio::get_associated_executor(h);
  // From here on the coroutine may run (and this waiter end) on another
  // thread: nothing below touches `this`.
  schedule(ex, WaiterAccess::Completion{this, std::move(h), ec});
}

void Waiter::on_cancel() {
  std::lock_guard lock(*mu_);
  if (linked_) {
    q_->unlink(this);
    complete(asio::error::operation_aborted);
  } else {
    cancel_seen_.store(true);  // a wake is already on its way
  }
}

void WaitQueue::push_back(Waiter* w) {
  w->prev_ = tail_;
  w->next_ = nullptr;
  if (tail_) {
    tail_->next_ = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  w->linked_ = true;
}

Waiter* WaitQueue::pop_front() {
  Waiter* w = head_;
  if (w) unlink(w);
  return w;
}

void WaitQueue::unlink(Waiter* w) {
  if (w->prev_) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_) {
    w->next_->prev_ = w->prev_;
  } else {
    tail_ = w->prev_;
  }
  w->prev_ = nullptr;
  w->next_ = nullptr;
  w->linked_ = false;
}

void WaitQueue::notify_one() {
  ++epoch_;
  if (Waiter* w = pop_front()) w->complete(error_code{});
}

void WaitQueue::notify_all() {
  ++epoch_;
  while (Waiter* w = pop_front()) w->complete(error_code{});
}

asio::awaitable<void> wait_on(Waiter& w, std::mutex& mu, WaitQueue& q, std::uint64_t seen_epoch) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&w, &mu, &q, seen_epoch](Waiter::Handler h) {
        WaiterAccess::start(w, std::move(h), mu, q, seen_epoch);
      },
      asio::use_awaitable);
}

asio::awaitable<void> park([[maybe_unused]] std::shared_ptr<void> keep, std::mutex& mu,
                           WaitQueue& q, std::uint64_t seen_epoch) {
  Waiter w;
  co_await wait_on(w, mu, q, seen_epoch);
}

}  // namespace qor_async::detail
