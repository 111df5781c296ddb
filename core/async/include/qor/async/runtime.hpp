#pragma once
// The multi-threaded runtime the engine runs on: an Asio io_context served
// by named worker threads ("qor-worker-<n>"), with its blocking pool and a
// record of every task spawned on it.
//
//   qor_async::Runtime rt({.workers = 4});
//   auto h = rt.spawn(engine_main());
//   ...
//   rt.shutdown(5s);   // stops every task, waits for them, stops workers
//
// Tests that want to control every step use a plain `asio::io_context` and
// `poll()` instead; the kit works on either.

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "qor/async/asio.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"

namespace qor_async {

struct RuntimeOptions {
  std::size_t workers = 0;  // 0: the number of processors, at most 8
  std::size_t blocking_threads = kDefaultBlockingThreads;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Calls `shutdown(5 s)` if it was not called.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  std::size_t workers() const { return workers_.size(); }

  template <class T>
  [[nodiscard]] JoinHandle<T> spawn(asio::awaitable<T> body) {
    return qor_async::spawn(executor(), std::move(body));
  }

  // Runs `body` as a task and blocks the calling thread until it ends. For
  // `main` and tests; never call it from a worker.
  template <class T>
  TaskResult<T> block_on(asio::awaitable<T> body) {
    return spawn(std::move(body)).wait_blocking();
  }

  // Stops every task spawned on this runtime, waits up to `limit` for them
  // to end, then stops the workers and the blocking pool. Returns false when
  // some task had not ended in time. Idempotent. Call it from outside the
  // workers (a worker cannot wait for itself to stop).
  bool shutdown(std::chrono::milliseconds limit);

 private:
  asio::io_context ctx_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace qor_async
