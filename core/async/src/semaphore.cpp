// The wait of Semaphore, kept out of the header.

#include "qor/async/semaphore.hpp"

namespace qor_async {

asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) {
  return detail::take_when_ready(st_, st_->mu, st_->q, [st = st_, n]() -> std::optional<Permit> {
    if (st->available < n) return std::nullopt;
    st->available -= n;
    return Permit(st, n);
  });
}

}  // namespace qor_async
