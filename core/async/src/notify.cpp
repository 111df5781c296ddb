// The wait of Notify, kept out of the header.

#include "qor/async/notify.hpp"

namespace qor_async {

asio::awaitable<void> Notify::notified() {
  auto st = st_;
  std::uint64_t gen;
  {
    std::lock_guard lock(st->mu);
    gen = st->generation;
  }
  co_await detail::take_when_ready(st, st->mu, st->q, [&]() -> std::optional<bool> {
    if (st->generation != gen) return true;
    if (st->permit) {
      st->permit = false;
      return true;
    }
    return std::nullopt;
  });
}

}  // namespace qor_async
