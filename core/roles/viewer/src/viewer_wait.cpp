// The Viewer loop's wait between passes: the timer, the wake signal, or
// entries written here that have settled.

#include <random>
#include <vector>

#include "qor/async/notify.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/roles/viewer/viewer_loop.hpp"

namespace qor_roles::viewer {

namespace {

using qor_async::Error;
using qor_clock::MonoTime;

// Never ends; only a select that takes another branch leaves it.
asio::awaitable<void> forever() {
  qor_async::Notify never;
  co_await never.notified();
}

// Ends once an item naming no peer came (an entry written here, or a held
// entry the record took later) and then 3 s passed without any item.
// `settles_at` shows when it will end once that first item came.
asio::awaitable<void> own_entries_settled(OwnEntries& own, qor_clock::SharedClock clock,
                                          std::shared_ptr<std::optional<MonoTime>> settles_at) {
  for (;;) {
    if (own.closed) co_await forever();
    auto receiving = own.news.recv();
    auto item = co_await std::move(receiving);
    if (!item) {
      // A notice of lost items says nothing of who wrote them.
      if (item.error().kind() == Error::Kind::closed) own.closed = true;
      continue;
    }
    // Entries an exchange brought are the peer's, not news to push.
    if (!(*item)->from) break;
  }
  *settles_at = clock->monotonic().saturating_add(kOwnEntriesSettle);
  while (!own.closed) {
    auto raced =
        co_await qor_async::select(own.news.recv(), qor_async::sleep_until(clock, **settles_at));
    if (raced.index() == 1) co_return;
    const auto& item = std::get<0>(raced);
    if (!item && item.error().kind() == Error::Kind::closed) {
      own.closed = true;
      break;
    }
    *settles_at = clock->monotonic().saturating_add(kOwnEntriesSettle);
  }
  co_await qor_async::sleep_until(clock, **settles_at);
}

}  // namespace

WakePick random_pick() {
  auto gen = std::make_shared<std::mt19937>(std::random_device{}());
  return [gen](std::size_t ready) {
    return std::uniform_int_distribution<std::size_t>(0, ready - 1)(*gen);
  };
}

asio::awaitable<ViewerWoken> wait_next(ViewerEnv env, OwnEntries& own,
                                       std::chrono::nanoseconds delay, WakePick pick) {
  auto wake = env.live.wake();
  const auto deadline = env.clock->monotonic().saturating_add(delay);
  auto settles_at = std::make_shared<std::optional<MonoTime>>();
  auto raced =
      co_await qor_async::select(qor_async::sleep_until(env.clock, deadline), wake.notified(),
                                 own_entries_settled(own, env.clock, settles_at));
  const auto first = static_cast<ViewerWoken>(raced.index());
  // Whichever is taken, the pass that follows serves the others too: they
  // are only dropped, a stored wake-up with them.
  const auto now = env.clock->monotonic();
  std::vector<ViewerWoken> ready;
  if (first == ViewerWoken::timer || now >= deadline) ready.push_back(ViewerWoken::timer);
  if (first == ViewerWoken::wake || wake.try_take()) ready.push_back(ViewerWoken::wake);
  if (first == ViewerWoken::own_entries || (settles_at->has_value() && now >= **settles_at)) {
    ready.push_back(ViewerWoken::own_entries);
  }
  if (ready.size() == 1) co_return ready.front();
  co_return ready.at(pick(ready.size()));
}

}  // namespace qor_roles::viewer
