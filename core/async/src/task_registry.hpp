#pragma once
// Every task spawned on an execution context, so the runtime can stop them
// all when it shuts down. One per context, as an Asio service.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/execution_context.hpp>

#include "qor/async/task.hpp"

namespace qor_async::detail {

class TaskRegistry : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx);

  std::uint64_t add(std::weak_ptr<TaskCore> t);
  void remove(std::uint64_t id);
  void abort_all();
  // True once no enlisted task is left; false when `limit` passed first.
  bool wait_empty(std::chrono::milliseconds limit);
  std::size_t size() const;

 private:
  void shutdown() override {}

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskCore>> tasks_;
};

TaskRegistry& registry_of(const asio::any_io_executor& ex);

}  // namespace qor_async::detail
