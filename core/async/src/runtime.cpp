/*
 * Runs one io_context on a set of worker threads and takes it down in order: tasks are aborted and
 * given a limited time to unwind, then the context is stopped and the threads are joined.
 */
#include "qor/async/runtime.hpp"

#include <algorithm>
#include <string>

#include "qor/async/thread.hpp"
#include "task_registry.hpp"

namespace qor_async {

Runtime::Runtime(RuntimeOptions options) {
  std::size_t n = options.workers;
  // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1 worker,
  // and 32 cores give 8.
  if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  configure_blocking_pool(ctx_, options.blocking_threads);
  // Without this guard `run()` would return, and the workers end, whenever the context had nothing
  // to do.
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      ctx_.get_executor());
  for (std::size_t i = 0; i < n; ++i) {
    workers_.push_back(start_thread("qor-worker-" + std::to_string(i), [this] { ctx_.run(); }));
  }
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(5)); }

bool Runtime::shutdown(std::chrono::milliseconds limit) {
  if (stopped_) return true;
  stopped_ = true;
  auto& registry = asio::use_service<detail::TaskRegistry>(ctx_);
  // Tasks may spawn others while they wind down: stop those too.
  auto until = std::chrono::steady_clock::now() + limit;
  bool all_ended = false;
  for (;;) {
    registry.abort_all();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    all_ended = registry.wait_empty(
        std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50)));
    if (all_ended || left.count() <= 0) break;
  }
  work_.reset();
  ctx_.stop();
  // A thread cannot join itself, so shutdown must not be called from a worker.
  for (auto& t : workers_) t.join();
  workers_.clear();
  return all_ended;
}

}  // namespace qor_async
