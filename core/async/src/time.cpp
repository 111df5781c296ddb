#include "qor/async/time.hpp"

#include <boost/asio/steady_timer.hpp>

#include "qor/async/wait.hpp"
#include "qor/clock/manual_clock.hpp"

namespace qor_async {
namespace {

// A sleep on the manual clock: the clock's change listener wakes it.
struct ManualSleep {
  std::mutex mu;
  detail::WaitQueue q;
};

class ListenerGuard {
 public:
  ListenerGuard(const qor_clock::ManualClock& c, std::uint64_t id) : clock_(c), id_(id) {}
  ~ListenerGuard() { clock_.remove_listener(id_); }
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;

 private:
  const qor_clock::ManualClock& clock_;
  std::uint64_t id_;
};

asio::awaitable<void> sleep_on_manual(const qor_clock::ManualClock& clock,
                                      qor_clock::MonoTime deadline) {
  auto st = std::make_shared<ManualSleep>();
  std::weak_ptr<ManualSleep> weak = st;
  ListenerGuard guard(clock, clock.on_change([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->q.notify_all();
    }
  }));
  for (;;) {
    std::uint64_t seen;
    {
      // Read the clock under the lock: a change after this read bumps the
      // epoch, so the park below cannot miss it.
      std::lock_guard lock(st->mu);
      if (clock.monotonic() >= deadline) co_return;
      seen = st->q.epoch();
    }
    co_await detail::park(st, st->mu, st->q, seen);
  }
}

}  // namespace

asio::awaitable<void> sleep_until(qor_clock::SharedClock clock, qor_clock::MonoTime deadline) {
  if (auto* manual = dynamic_cast<const qor_clock::ManualClock*>(clock.get())) {
    co_await sleep_on_manual(*manual, deadline);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto left = deadline.saturating_since(clock->monotonic());
    if (left <= std::chrono::nanoseconds::zero()) co_return;
    // Far deadlines are waited for in steps the timer can represent.
    timer.expires_after(std::min<std::chrono::nanoseconds>(left, std::chrono::hours(24 * 365)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> sleep(qor_clock::SharedClock clock, std::chrono::nanoseconds d) {
  auto deadline = clock->monotonic().saturating_add(d);
  co_await sleep_until(std::move(clock), deadline);
}

}  // namespace qor_async
