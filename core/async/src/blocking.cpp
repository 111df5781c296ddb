/*
 * Runs callables that may block on a fixed set of threads fed from one first-in first-out queue.
 * An execution context gets its pool from an Asio service that builds it on first use, so a
 * context that never asks for one starts no threads.
 */
#include "qor/async/blocking.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "qor/async/thread.hpp"

namespace qor_async {

BlockingPool::BlockingPool(std::size_t threads, std::string name_prefix) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.push_back(start_thread(name_prefix + "-" + std::to_string(i), [this] { work(); }));
  }
}

// Queued jobs still run: a worker leaves only when `stopping_` is set and `jobs_` is empty, so the
// joins last until the queue is drained.
BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void BlockingPool::work() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without the lock, so a job may itself submit. It must not let an exception out: that
    // would leave the thread function and terminate the process.
    job();
  }
}

namespace {

class BlockingService : public asio::execution_context::service {
 public:
  using key_type = BlockingService;
  static inline asio::execution_context::id id;

  explicit BlockingService(asio::execution_context& ctx,
                           std::size_t threads = kDefaultBlockingThreads)
      : asio::execution_context::service(ctx), threads_(threads) {}

  BlockingPool& pool() {
    std::call_once(once_, [&] { pool_ = std::make_unique<BlockingPool>(threads_); });
    return *pool_;
  }
  void set_threads(std::size_t n) { threads_ = n; }

 private:
  // The pool finishes its queued jobs before the context's handlers go.
  void shutdown() override { pool_.reset(); }

  std::size_t threads_;
  std::once_flag once_;
  std::unique_ptr<BlockingPool> pool_;
};

}  // namespace

BlockingPool& blocking_pool_of(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingService>(asio::query(ex, asio::execution::context)).pool();
}

// Call before the context's first `blocking_pool_of`: the count is read once, when the pool is
// built.
void configure_blocking_pool(asio::execution_context& ctx, std::size_t threads) {
  asio::use_service<BlockingService>(ctx).set_threads(threads);
}

namespace detail {
// `e` must not be null. An exception not derived from std::exception gives an empty text.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return {};
  }
}
}  // namespace detail

}  // namespace qor_async
