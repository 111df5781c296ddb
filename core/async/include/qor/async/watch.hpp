#pragma once
// One current value that many receivers observe.
//
//   auto [tx, rx] = qor_async::watch::channel<Status>(initial);
//   tx.send(next);                        // never waits; always stored
//   while (co_await rx.changed()) show(rx.borrow_and_update());
//
// Each receiver remembers the version it has seen. The value present when
// it was made (by `channel` or `subscribe`) counts as seen; `changed()`
// returns at once when the value changed since it was last seen (also when
// that change happened while nobody waited), and otherwise waits for the
// next change. Changes in between collapse: a receiver sees the latest.
// `changed()` gives Error::closed once the sender is gone and the receiver
// has seen its last value. Member awaitables refer to their receiver.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/wait.hpp"

namespace qor_async::watch {

namespace detail {
template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  qor_async::detail::WaitQueue q;
};
}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
  }
  // A copy has seen what the original has seen.
  Receiver(const Receiver& o) : Receiver(o.st_, o.seen_) {}
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  // Whether a change is unseen.
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }

  // Waits for an unseen change and marks it seen.
  asio::awaitable<std::expected<void, Error>> changed() {
    auto* st = st_.get();
    return qor_async::detail::take_when_ready(
        st_, st->mu, st->q, [st, this]() -> std::optional<std::expected<void, Error>> {
          if (st->version != seen_) {
            seen_ = st->version;
            return std::expected<void, Error>{};
          }
          if (st->sender_gone) return std::unexpected(Error::closed());
          return std::nullopt;
        });
  }

 private:
  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t seen_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Stores `v` as the new value and wakes every waiting receiver.
  void send(T v) {
    std::lock_guard lock(st_->mu);
    st_->value = std::move(v);
    ++st_->version;
    st_->q.notify_all();
  }
  // Changes the value in place (under the channel's lock) and wakes every
  // waiting receiver.
  template <class F>
  void send_modify(F&& modify) {
    std::lock_guard lock(st_->mu);
    std::forward<F>(modify)(st_->value);
    ++st_->version;
    st_->q.notify_all();
  }
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lock(st_->mu);
      v = st_->version;
    }
    return Receiver<T>(st_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  void drop() {
    qor_async::detail::release(st_, [](auto& st) {
      st.sender_gone = true;
      st.q.notify_all();
    });
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(st), Receiver<T>(st, 0)};
}

}  // namespace qor_async::watch
