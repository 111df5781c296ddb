#pragma once
// Runs several awaitables at once and returns the first to end; the others
// are cancelled and waited for before `select` returns, so none of them is
// still running (or holding anything) afterwards.
//
//   auto r = co_await qor_async::select(rx.recv(), stop.notified());
//   if (r.index() == 1) co_return;           // stop was notified first
//   auto item = std::get<0>(std::move(r));
//
// The result is a std::variant with one alternative per awaitable, in
// order; an awaitable<void> gives std::monostate. If the first to end threw,
// `select` rethrows that exception. All awaitables run on the caller's
// executor (its strand, inside a task).
//
// Receiving in a select loses nothing: a channel's recv, a Notify's permit
// or a semaphore's permits are taken only by the branch that wins. (An
// awaitable of your own that takes something and then awaits again before
// returning can still lose it when cancelled at that second await.)

#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

// parallel_group.hpp of Boost 1.81 uses the completion-token macros without
// including their header; qor/async/asio.hpp brings them.
#include "qor/async/asio.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

namespace qor_async {
namespace detail {

template <class T>
using Monostated = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Gives every branch a default-constructible result, as the group needs.
//
// The branch first yields once. After that, the turn in which it takes a
// value (an item, a permit) is also the turn in which the group learns of
// it and cancels the others, so a loser never takes a value that would
// then be dropped. Without the yield a branch that is ready at once would
// hand its result over a turn later, when another may already have won.
template <class T>
asio::awaitable<std::optional<Monostated<T>>> optional_result(asio::awaitable<T> a) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(a);
  }
}

template <class Variant, std::size_t I, class Tuple>
Variant pick_winner(std::size_t winner, Tuple& t) {
  if constexpr (I + 1 < std::variant_size_v<Variant>) {
    if (winner != I) return pick_winner<Variant, I + 1>(winner, t);
  }
  // Branch I sits at tuple positions 1 + 2I (exception) and 2 + 2I (value).
  if (auto& ex = std::get<1 + 2 * I>(t)) std::rethrow_exception(ex);
  return Variant(std::in_place_index<I>, std::move(*std::get<2 + 2 * I>(t)));
}

}  // namespace detail

template <class... T>
asio::awaitable<std::variant<detail::Monostated<T>...>> select(asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 1);
  using Variant = std::variant<detail::Monostated<T>...>;
  auto ex = co_await asio::this_coro::executor;
  auto results =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::optional_result(std::move(branches)), asio::deferred)...)
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::size_t winner = std::get<0>(results)[0];
  co_return detail::pick_winner<Variant, 0>(winner, results);
}

}  // namespace qor_async
