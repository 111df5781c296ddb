// The waits of RwLock (and so of Mutex), kept out of the header.

#include "qor/async/lock.hpp"

namespace qor_async {

asio::awaitable<RwLock::Guard> RwLock::acquire(std::shared_ptr<State> st, bool writer) {
  Ticket ticket{st};
  {
    std::lock_guard lock(st->mu);
    ticket.n = st->next_ticket++;
    st->line.push_back({ticket.n, writer});
  }
  co_return co_await detail::take_when_ready(st, st->mu, st->q, [&]() -> std::optional<Guard> {
    // Only the first in line may enter; a reader that enters lets the
    // next reader in line enter too.
    if (st->line.front().ticket != ticket.n || !may_enter(*st, writer)) return std::nullopt;
    st->line.pop_front();
    enter(*st, writer);
    ticket.admitted = true;
    st->q.notify_all();
    return Guard(st, writer);
  });
}

asio::awaitable<std::expected<RwLock::Guard, Error>> RwLock::write_for(
    qor_clock::SharedClock clock, std::chrono::nanoseconds limit) {
  return timeout(std::move(clock), limit, write());
}

}  // namespace qor_async
