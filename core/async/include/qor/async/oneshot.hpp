#pragma once
// One value, sent once, from one sender to one receiver.
//
//   auto [tx, rx] = qor_async::oneshot::channel<Reply>();
//   tx.send(reply);                       // never waits
//   auto r = co_await rx.recv();          // Error::closed: sender dropped unsent

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/wait.hpp"

namespace qor_async::oneshot {

namespace detail {
template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
  qor_async::detail::WaitQueue q;
};
}  // namespace detail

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

  // Hands over the value; Error::closed if the receiver is gone (or the
  // value was already sent). The sender is spent either way.
  std::expected<void, Error> send(T v) {
    if (!st_) return std::unexpected(Error::closed());
    std::expected<void, Error> r;
    {
      std::lock_guard lock(st_->mu);
      if (st_->receiver_gone) {
        r = std::unexpected(Error::closed());
      } else {
        st_->value.emplace(std::move(v));
      }
      st_->sender_gone = true;
      st_->q.notify_all();
    }
    st_.reset();
    return r;
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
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
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value, once sent; Error::closed if the sender was dropped unsent
  // (or the value was already taken).
  asio::awaitable<std::expected<T, Error>> recv() {
    auto* st = st_.get();
    return qor_async::detail::take_when_ready(
        st_, st->mu, st->q, [st]() -> std::optional<std::expected<T, Error>> { return take(*st); });
  }

  // Error::empty while nothing was sent and the sender lives.
  std::expected<T, Error> try_recv() {
    std::lock_guard lock(st_->mu);
    auto r = take(*st_);
    if (!r) return std::unexpected(Error::empty());
    return std::move(*r);
  }

 private:
  static std::optional<std::expected<T, Error>> take(detail::State<T>& st) {
    if (st.value) {
      std::expected<T, Error> v(std::move(*st.value));
      st.value.reset();
      st.taken = true;
      return v;
    }
    if (st.sender_gone || st.taken) return std::unexpected(Error::closed());
    return std::nullopt;
  }
  void drop() {
    qor_async::detail::release(st_, [](auto& st) { st.receiver_gone = true; });
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qor_async::oneshot
