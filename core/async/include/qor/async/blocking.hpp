#pragma once
// Work that blocks (the index database, file copies, hashing, the key
// store, system tools) runs on a bounded pool of named threads and is
// awaited from a task, never run on the async workers themselves.
//
//   auto r = co_await qor_async::run_blocking([&] { return index.query(q); });
//   if (!r) ...   // Error::task_stopped: the function threw
//
// `run_blocking` uses the pool of the caller's execution context (made by
// `Runtime` with its configured size, or on first use with
// `kDefaultBlockingThreads`). An exception thrown by the function becomes
// Error::task_stopped carrying its text; the pool thread carries on. If the
// awaiting task is cancelled, it stops at once and the function's eventual
// result is dropped (a running function cannot be interrupted).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/wait.hpp"

namespace qor_async {

inline constexpr std::size_t kDefaultBlockingThreads = 16;

// A fixed number of threads named "<prefix>-<n>" taking jobs in order. Jobs
// queue when every thread is busy. Destruction runs the queued jobs, then
// joins the threads.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads, std::string name_prefix = "qor-blocking");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::move_only_function<void()> job);
  std::size_t threads() const { return threads_.size(); }

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The pool of an execution context (created on first use).
BlockingPool& blocking_pool_of(const asio::any_io_executor& ex);
// Sets the size of a context's pool; effective only before its first use.
void configure_blocking_pool(asio::execution_context& ctx, std::size_t threads);

namespace detail {
template <class R>
struct BlockingCall {
  std::mutex mu;
  WaitQueue q;
  std::optional<std::expected<R, Error>> result;
};
std::string exception_text(const std::exception_ptr& e);
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, Error>> run_blocking(F fn) {
  auto call = std::make_shared<detail::BlockingCall<R>>();
  auto& pool = blocking_pool_of(co_await asio::this_coro::executor);
  pool.submit([call, fn = std::move(fn)]() mutable {
    std::expected<R, Error> r = std::unexpected(Error::task_stopped());
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        r = std::expected<void, Error>{};
      } else {
        r = std::expected<R, Error>(fn());
      }
    } catch (...) {
      r = std::unexpected(Error::task_stopped(detail::exception_text(std::current_exception())));
    }
    std::lock_guard lock(call->mu);
    call->result.emplace(std::move(r));
    call->q.notify_all();
  });
  co_return co_await detail::take_when_ready(
      call, call->mu, call->q,
      [&]() -> std::optional<std::expected<R, Error>> { return std::move(call->result); });
}

}  // namespace qor_async
