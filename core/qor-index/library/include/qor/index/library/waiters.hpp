#pragma once
// The library's one write handle of the index, and the count of threads
// queued for it. Every path to the writer goes through `Waiters::lock`, so
// that the count covers every thread that waits for it at this moment.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qor/index/index/index.hpp"

namespace qor_index::library::waiters {

// The writer behind its mutex.
struct Writer {
  explicit Writer(index::Index ix) : index(std::move(ix)) {}
  std::mutex mu;
  index::Index index;
};

// The locked writer. Holds the writer alive while held.
class WriterGuard {
 public:
  WriterGuard(std::shared_ptr<Writer> writer, std::unique_lock<std::mutex> lock)
      : writer_(std::move(writer)), lock_(std::move(lock)) {}

  index::Index& operator*() const { return writer_->index; }
  index::Index* operator->() const { return &writer_->index; }

 private:
  std::shared_ptr<Writer> writer_;
  std::unique_lock<std::mutex> lock_;
};

class Waiters {
 public:
  // Counts this thread as waiting while it blocks on the writer's mutex.
  WriterGuard lock(std::shared_ptr<Writer> writer);
  // Threads waiting for the writer right now.
  std::uint64_t waiting() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace qor_index::library::waiters
