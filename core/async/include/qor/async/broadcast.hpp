#pragma once
// Every item to every receiver, through a ring of fixed capacity.
//
//   auto [tx, rx] = qor_async::broadcast::channel<Event>(256);
//   tx.send(ev);                          // never waits
//   auto r = co_await rx.recv();
//   if (!r && r.error().kind() == Error::Kind::lagged) ...  // missed() items lost
//
// The writer never blocks: when the ring is full the oldest item is
// overwritten. A receiver that fell behind by more than the capacity gets
// Error::lagged once, carrying how many items it lost, and then continues
// with the oldest item still held (so the newest `capacity` items). A
// receiver sees only items sent after it was made (by `channel` or
// `subscribe`); a copy of a receiver continues from the same place. Once
// every sender is gone, receivers get the items still held, then
// Error::closed. Items are copied to each receiver.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/wait.hpp"

namespace qor_async::broadcast {

namespace detail {
template <class T>
struct State {
  explicit State(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t head = 0;  // sequence number of the next item
  std::size_t senders = 1;
  std::size_t receivers = 0;
  qor_async::detail::WaitQueue q;

  // With `mu` held: the item at `next`, a lag report, or nothing yet.
  std::optional<std::expected<T, Error>> take(std::uint64_t& next) {
    std::uint64_t cap = ring.size();
    std::uint64_t oldest = head > cap ? head - cap : 0;
    if (next < oldest) {
      std::uint64_t missed = oldest - next;
      next = oldest;
      return std::unexpected(Error::lagged(missed));
    }
    if (next < head) {
      std::expected<T, Error> v(*ring[next % cap]);
      ++next;
      return v;
    }
    if (senders == 0) return std::unexpected(Error::closed());
    return std::nullopt;
  }
};
}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
  }
  Receiver(const Receiver& o) : Receiver(o.st_, o.next_) {}
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
  }

  // The next item, Error::lagged(missed), or Error::closed.
  asio::awaitable<std::expected<T, Error>> recv() {
    auto* st = st_.get();
    return qor_async::detail::take_when_ready(st_, st->mu, st->q,
                                              [st, this] { return st->take(next_); });
  }

  // As `recv`, with Error::empty when no item is waiting.
  std::expected<T, Error> try_recv() {
    std::lock_guard lock(st_->mu);
    auto r = st_->take(next_);
    if (!r) return std::unexpected(Error::empty());
    return std::move(*r);
  }

 private:
  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t next_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->q.notify_all();
  }

  // Stores `v` for every receiver and returns how many there are (0 is not
  // an error: the item is simply not seen).
  std::size_t send(T v) {
    std::lock_guard lock(st_->mu);
    st_->ring[st_->head % st_->ring.size()] = std::move(v);
    ++st_->head;
    st_->q.notify_all();
    return st_->receivers;
  }

  // A receiver of the items sent from now on.
  Receiver<T> subscribe() const {
    std::uint64_t head;
    {
      std::lock_guard lock(st_->mu);
      head = st_->head;
    }
    return Receiver<T>(st_, head);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st, 0)};
}

}  // namespace qor_async::broadcast
