#pragma once
// Work of a route that must not stop half-way when the page goes away (a
// family being made, recovery words being marked saved): the body runs as
// a task of its own on the request's executor and the request only waits
// for its result. When the connection closes, the waiting request is
// cancelled, the task runs to its end and its result is dropped.
//
//   auto r = co_await server::finish_even_if_dropped(engine->make_it());
//   // a task that threw or was stopped: 500 "internal" with its text

#include <expected>
#include <string>
#include <utility>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/task.hpp"

namespace qor_api::server {

// 500 "internal" with the failure's text.
inline errors::ApiError task_failure(const qor_async::Error& e) {
  return errors::ApiError::internal(e.message());
}

namespace detail {

// Owns the work's handle, so that only the end of this keeper (the
// runtime's shutdown) stops the work; the waiting request does not.
template <class T>
asio::awaitable<void> hand_over(qor_async::JoinHandle<T> work,
                                qor_async::oneshot::Sender<qor_async::TaskResult<T>> tx) {
  auto r = co_await work.join();
  (void)tx.send(std::move(r));  // the request may have gone: nothing to tell
}

}  // namespace detail

template <class T>
asio::awaitable<std::expected<T, errors::ApiError>> finish_even_if_dropped(
    asio::awaitable<T> body) {
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = qor_async::oneshot::channel<qor_async::TaskResult<T>>();
  auto work = qor_async::spawn(ex, std::move(body));
  qor_async::spawn(ex, detail::hand_over<T>(std::move(work), std::move(tx))).detach();
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(task_failure(got.error()));
  if (!*got) co_return std::unexpected(task_failure(got->error()));
  co_return std::move(**got);
}

// The same for work that answers an API result itself: its error passes
// through unchanged.
template <class T>
asio::awaitable<std::expected<T, errors::ApiError>> finish_even_if_dropped(
    asio::awaitable<std::expected<T, errors::ApiError>> body) {
  auto r = co_await finish_even_if_dropped<std::expected<T, errors::ApiError>>(std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(*r);
}

}  // namespace qor_api::server
