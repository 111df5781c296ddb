/*
 * Tracks the tasks of an execution context and carries each one from enlisting to its end. The
 * registry holds weak references, so it keeps no task alive; a task enters it through `enlist` and
 * leaves it in `mark_done`. Aborting goes through the task's strand, and `stop_error` later turns
 * the exception that ended the task into an Error.
 */
#include <chrono>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "qor/async/task.hpp"
#include "task_registry.hpp"

namespace qor_async::detail {

TaskRegistry::TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

std::uint64_t TaskRegistry::add(std::weak_ptr<TaskCore> t) {
  std::lock_guard lock(mu_);
  auto id = next_id_++;
  tasks_.emplace(id, std::move(t));
  return id;
}

void TaskRegistry::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    tasks_.erase(id);
  }
  cv_.notify_all();
}

void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : tasks_) {
      if (auto t = w.lock()) live.push_back(std::move(t));
    }
  }
  // Done after `mu_` is released: an abort may emit its signal inline, and whatever runs from
  // there must be free to call `remove`, which locks `mu_`.
  for (auto& t : live) t->abort();
}

bool TaskRegistry::wait_empty(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    // A task whose state is gone can no longer end by itself.
    std::erase_if(tasks_, [](const auto& e) { return e.second.expired(); });
    if (tasks_.empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Sleeps in short steps because a task whose state simply expires notifies nobody; only the
    // next sweep finds it. The last step may overrun `limit` by about 10 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

std::size_t TaskRegistry::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

TaskRegistry& registry_of(const asio::any_io_executor& ex) {
  return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}

TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  // Set before the signal goes out, so that `stop_error` finds it when the resulting
  // operation_aborted ends the task.
  abort_requested_.store(true);
  // A finished task has nothing to stop, and its executor may be gone.
  if (finished()) return;
  // The signal may only be touched on the task's strand. From inside the
  // task itself this emits at once, so its very next co_await throws.
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(mu);
  return done_;
}

void TaskCore::wait_blocking() {
  std::unique_lock lock(mu);
  done_cv_.wait(lock, [&] { return done_; });
}

// Needs a shared_ptr to own this object already, so it cannot be called from the constructor. Ids
// start at 1, which leaves 0 to mean not enlisted.
void TaskCore::enlist() { registry_id_ = registry_of(strand_).add(weak_from_this()); }

void TaskCore::mark_done() {
  {
    std::lock_guard lock(mu);
    done_ = true;
    done_q.notify_all();
  }
  done_cv_.notify_all();
  // Called without `mu`, so it may use `finished()`. A thread in `wait_blocking` can return before
  // this has run.
  if (on_done) on_done();
  // Comes last: an emptied registry lets Runtime::shutdown stop the context, and `on_done` has to
  // be through by then.
  if (registry_id_ != 0) registry_of(strand_).remove(registry_id_);
}

Error TaskCore::stop_error(const std::exception_ptr& e) const {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Both conditions count: an operation_aborted that nobody requested through `abort` is
    // reported as task_stopped.
    if (se.code() == asio::error::operation_aborted && abort_requested()) return Error::cancelled();
    return Error::task_stopped(se.what());
  } catch (const std::exception& ex) {
    return Error::task_stopped(ex.what());
  } catch (...) {
    return Error::task_stopped();
  }
}

// Peels off strands until something else is left, since a strand's inner executor may be a strand
// too. `new_strand` thus gives a task spawned from another task a strand beside its parent's, not
// inside it, and the two can run in parallel.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  asio::any_io_executor cur = ex;
  for (;;) {
    if (auto* s = cur.target<asio::strand<asio::any_io_executor>>()) {
      cur = s->get_inner_executor();
    } else if (auto* s2 = cur.target<asio::strand<asio::io_context::executor_type>>()) {
      cur = s2->get_inner_executor();
    } else {
      return cur;
    }
  }
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  return asio::make_strand(base_executor(ex));
}

}  // namespace qor_async::detail
