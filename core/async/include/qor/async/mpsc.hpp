#pragma once
// A bounded queue with many senders and one receiver.
//
//   auto [tx, rx] = qor_async::mpsc::channel<Job>(64);
//   co_await tx.send(job);          // waits while 64 items are queued
//   while (auto job = co_await rx.recv()) ...   // nullopt: all senders gone
//
// Senders are copyable; when the last is dropped the receiver drains what
// is queued and then gets nullopt. Dropping the receiver (or `close()`)
// makes further sends fail with Error::closed and wakes waiting senders.
// Member awaitables refer to their object: keep it alive while awaiting.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/wait.hpp"

namespace qor_async::mpsc {

namespace detail {
template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // receiver dropped or closed
  qor_async::detail::WaitQueue recv_q;
  qor_async::detail::WaitQueue send_q;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `v`, waiting while the queue is full. Error::closed when the
  // receiver is gone (the value is dropped).
  asio::awaitable<std::expected<void, Error>> send(T v) {
    auto* st = st_.get();
    return qor_async::detail::take_when_ready(
        st_, st->mu, st->send_q,
        [st, v = std::move(v)]() mutable -> std::optional<std::expected<void, Error>> {
          if (st->closed) return std::unexpected(Error::closed());
          if (st->items.size() >= st->capacity) return std::nullopt;
          st->items.push_back(std::move(v));
          st->recv_q.notify_one();
          return std::expected<void, Error>{};
        });
  }

  // Queues `v` only if there is room now: Error::full or Error::closed.
  std::expected<void, Error> try_send(T v) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return std::unexpected(Error::closed());
    if (st_->items.size() >= st_->capacity) return std::unexpected(Error::full());
    st_->items.push_back(std::move(v));
    st_->recv_q.notify_one();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

 private:
  void release() {
    qor_async::detail::release(st_, [](auto& st) {
      if (--st.senders == 0) st.recv_q.notify_all();
    });
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close_and_drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { close_and_drop(); }

  // The next item; nullopt once every sender is gone (or the channel was
  // closed) and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    auto* st = st_.get();
    return qor_async::detail::take_when_ready(st_, st->mu, st->recv_q,
                                              [st]() -> std::optional<std::optional<T>> {
                                                if (!st->items.empty()) {
                                                  std::optional<T> v(std::move(st->items.front()));
                                                  st->items.pop_front();
                                                  st->send_q.notify_one();
                                                  return std::make_optional(std::move(v));
                                                }
                                                if (st->senders == 0 || st->closed)
                                                  return std::make_optional(std::optional<T>{});
                                                return std::nullopt;
                                              });
  }

  // The next item if one is queued: Error::empty, or Error::closed when no
  // item can come any more.
  std::expected<T, Error> try_recv() {
    std::lock_guard lock(st_->mu);
    if (!st_->items.empty()) {
      T v(std::move(st_->items.front()));
      st_->items.pop_front();
      st_->send_q.notify_one();
      return v;
    }
    if (st_->senders == 0 || st_->closed) return std::unexpected(Error::closed());
    return std::unexpected(Error::empty());
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    st_->send_q.notify_all();
  }

 private:
  void close_and_drop() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
      dropped.swap(st_->items);
      st_->send_q.notify_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::State<T>> st_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qor_async::mpsc
