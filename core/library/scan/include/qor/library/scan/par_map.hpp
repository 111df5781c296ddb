#pragma once
// A list mapped on a few threads, results in the list's order. Work is
// handed out one item at a time from a shared counter, so one slow item
// (a large video on a slow drive) does not hold back the rest.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor_library::scan {

// Never more threads than this, whatever is asked.
inline constexpr std::size_t kMaxReadingThreads = 16;

// The threads for `items` items when `threads` are configured: 1 for 0,
// else the smallest of the item count (at least 1), `threads` and 16.
constexpr std::size_t reading_threads(std::size_t items, std::size_t threads) {
  if (threads == 0) return 1;
  return std::min({std::max<std::size_t>(items, 1), threads, kMaxReadingThreads});
}

// `f(item)` for every item, on `threads` unnamed threads (bounded as in
// `reading_threads`), or on the calling thread when that is below 2.
// Results come in item order. An exception thrown by `f` stops the handing
// out and is thrown again here once every thread has ended. A thread that
// cannot be started is done without: the started ones, or the calling
// thread when none started, take its share.
template <class T, class F>
auto par_map(std::span<const T> items, F&& f, std::size_t threads)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  std::vector<R> out;
  const std::size_t t = std::min({threads, items.size(), kMaxReadingThreads});
  if (t < 2) {
    out.reserve(items.size());
    for (const T& item : items) out.push_back(f(item));
    return out;
  }

  std::vector<std::optional<R>> slots(items.size());
  std::atomic<std::size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  const auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= items.size()) return;
      try {
        slots[i].emplace(f(items[i]));
      } catch (...) {
        std::lock_guard lock(failure_mu);
        if (!failure) failure = std::current_exception();
        next.store(items.size(), std::memory_order_relaxed);
        return;
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    workers.reserve(t);
    for (std::size_t k = 0; k < t; ++k) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers.empty()) work();
  }  // joined here: the slots are complete and visible
  if (failure) std::rethrow_exception(failure);
  out.reserve(items.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace qor_library::scan
