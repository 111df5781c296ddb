#pragma once
// Tasks: coroutines that run on their own strand of an executor and are
// stopped through their handle.
//
//   auto h = qor_async::spawn(ex, serve(conn));   // starts at once
//   auto r = co_await h.join();                   // TaskResult<T>
//
// Dropping a `JoinHandle` (or calling `abort()`) cancels the task: the
// operation it is waiting on ends with operation_aborted, the exception
// unwinds the coroutine (its destructors run) and the result is
// Error::cancelled. A task that is running when aborted stops at its next
// co_await. Call `detach()` to let a task run on without its handle.
//
// An exception that escapes a task becomes Error::task_stopped; it never
// reaches the executor.
//
// Tasks must end before their executor's context is destroyed:
// `Runtime::shutdown` aborts every task spawned on it and waits for them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/wait.hpp"

namespace qor_async {

template <class T>
using TaskResult = std::expected<T, Error>;

namespace detail {

// The part of a task's state that does not depend on its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~TaskCore();

  const asio::any_io_executor& strand() const { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

  // Asks the task to stop; safe from any thread, any number of times.
  void abort();
  bool abort_requested() const { return abort_requested_.load(); }
  bool finished() const;
  // Blocks the calling thread (never a worker) until the task has ended.
  void wait_blocking();

  // Joins the task to its context's registry (see Runtime::shutdown).
  void enlist();
  // Called once the result is stored: wakes joiners, then runs `on_done`.
  void mark_done();

  mutable std::mutex mu;
  WaitQueue done_q;
  std::function<void()> on_done;  // set before the task starts

  // Turns the exception that ended a task into its error.
  Error stop_error(const std::exception_ptr& e) const;

 private:
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};
  bool done_ = false;
  std::condition_variable done_cv_;
  std::uint64_t registry_id_ = 0;  // 0 when not enlisted
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<TaskResult<T>> result;  // guarded by `mu`
};

// The executor under any strands, so that a task spawned from inside
// another does not share its parent's strand.
asio::any_io_executor base_executor(const asio::any_io_executor& ex);
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  std::optional<TaskResult<T>> r;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      r.emplace();
    } else {
      r.emplace(co_await std::move(body));
    }
  } catch (...) {
    r.emplace(std::unexpected(st->stop_error(std::current_exception())));
  }
  {
    std::lock_guard lock(st->mu);
    st->result = std::move(r);
  }
  // A stop request that came too late to matter must not make Asio's own
  // last co_await in co_spawn throw out of the executor.
  co_await asio::this_coro::reset_cancellation_state();
  st->mark_done();
}

template <class T>
std::shared_ptr<TaskState<T>> start_task(const asio::any_io_executor& ex, asio::awaitable<T> body,
                                         std::function<void()> on_done = {}) {
  auto st = std::make_shared<TaskState<T>>(new_strand(ex));
  st->on_done = std::move(on_done);
  st->enlist();
  // The task's cancellation signal must outlive Asio's own frame of the
  // spawned coroutine, which still touches it after `run_task` returned: the
  // completion handler keeps the state and lets it go only in a later turn
  // of the strand.
  asio::co_spawn(st->strand(), run_task<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(st->slot(), [st](std::exception_ptr) {
                   asio::post(st->strand(), [keep = st] {});
                 }));
  return st;
}

}  // namespace detail

// The handle of a spawned task; move-only. Dropping it stops the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinHandle() { abort(); }

  // Stops the task at its next await (at once if it is waiting).
  void abort() {
    if (st_) st_->abort();
  }
  // Lets the task run on; the handle becomes empty.
  void detach() { st_.reset(); }
  bool valid() const { return st_ != nullptr; }
  bool is_finished() const { return st_ && st_->finished(); }

  // Waits for the task to end and takes its result. One join per handle;
  // the handle stays valid (dropping it afterwards does nothing).
  asio::awaitable<TaskResult<T>> join() {
    auto* st = st_.get();
    return detail::take_when_ready(st_, st->mu, st->done_q, [st]() -> std::optional<TaskResult<T>> {
      if (!st->result) return std::nullopt;
      auto r = std::move(*st->result);
      st->result.reset();
      // Leave a marker so a second join does not wait forever.
      st->result.emplace(std::unexpected(Error::closed()));
      return r;
    });
  }

  // Blocks the calling thread until the task ends and takes its result.
  // For `main` and tests only; never call it on a worker of the executor.
  TaskResult<T> wait_blocking() {
    st_->wait_blocking();
    std::lock_guard lock(st_->mu);
    auto r = std::move(*st_->result);
    st_->result.emplace(std::unexpected(Error::closed()));
    return r;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `body` on a new strand of `ex` (inside a task, pass
// `co_await asio::this_coro::executor`).
template <class T>
[[nodiscard]] JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return JoinHandle<T>(detail::start_task<T>(ex, std::move(body)));
}

// Tasks of one kind that live and end together. Dropping the set stops
// every task still in it.
//
//   TaskSet<void> set(ex);
//   set.spawn(loop_a());
//   set.spawn(loop_b());
//   auto first = co_await set.join_first();   // the first to end wins
template <class T>
class TaskSet {
  struct Shared {
    std::mutex mu;
    detail::WaitQueue q;
    std::map<std::uint64_t, std::shared_ptr<detail::TaskState<T>>> live;
    std::deque<std::uint64_t> finished;
    std::size_t starting = 0;  // spawned, not yet in `live`
  };

 public:
  explicit TaskSet(asio::any_io_executor ex)
      : ex_(std::move(ex)), sh_(std::make_shared<Shared>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(asio::awaitable<T> body) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(sh_->mu);
      id = next_id_++;
      ++sh_->starting;
    }
    std::weak_ptr<Shared> weak = sh_;
    auto on_done = [weak, id] {
      if (auto sh = weak.lock()) {
        std::lock_guard l(sh->mu);
        sh->finished.push_back(id);
        sh->q.notify_all();
      }
    };
    // Started without the set's lock: a task that ends before its first
    // wait runs `on_done`, which takes that lock, before `start_task`
    // returns. It may so finish before `live` holds it; `join_next` waits
    // for both.
    auto st = detail::start_task<T>(ex_, std::move(body), std::move(on_done));
    std::lock_guard lock(sh_->mu);
    sh_->live.emplace(id, std::move(st));
    --sh_->starting;
    sh_->q.notify_all();
  }

  // Tasks not yet taken by `join_next` (running or finished).
  std::size_t size() const {
    std::lock_guard lock(sh_->mu);
    return sh_->live.size();
  }

  // Stops every task in the set (they are still joined by `join_next`).
  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskState<T>>> live;
    {
      std::lock_guard lock(sh_->mu);
      for (auto& [id, st] : sh_->live) live.push_back(st);
    }
    // Outside the lock: a task aborting itself unwinds in this call.
    for (auto& st : live) st->abort();
  }

  // The result of the next task to end; nullopt when the set is empty.
  asio::awaitable<std::optional<TaskResult<T>>> join_next() {
    auto* sh = sh_.get();
    return detail::take_when_ready(
        sh_, sh->mu, sh->q, [sh]() -> std::optional<std::optional<TaskResult<T>>> {
          if (sh->live.empty() && sh->starting == 0) {
            return std::make_optional(std::optional<TaskResult<T>>{});
          }
          for (auto f = sh->finished.begin(); f != sh->finished.end(); ++f) {
            auto it = sh->live.find(*f);
            if (it == sh->live.end()) continue;  // its `spawn` has not put it in yet
            sh->finished.erase(f);
            auto st = std::move(it->second);
            sh->live.erase(it);
            std::lock_guard l(st->mu);
            return std::make_optional(std::optional<TaskResult<T>>(std::move(*st->result)));
          }
          return std::nullopt;
        });
  }

  // Waits for the first task to end, stops the rest, waits until they have
  // ended too, and returns the first one's result (nullopt for an empty set).
  asio::awaitable<std::optional<TaskResult<T>>> join_first() {
    auto first = co_await join_next();
    abort_all();
    while (co_await join_next()) {
    }
    co_return first;
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Shared> sh_;
  std::uint64_t next_id_ = 1;
};

}  // namespace qor_async
