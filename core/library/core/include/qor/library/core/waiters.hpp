#pragma once
// The library's one write handle of the index, and the count of threads
// queued for it. Every path to the writer goes through `Waiters::lock`, so
// that the count covers every thread that waits for it at this moment; only
// a long run of batches that gives way to that count takes it uncounted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qor/library/index/index.hpp"

namespace qor_library::core::waiters {

// The writer behind its mutex.
struct Writer {
  explicit Writer(qor_library::index::Index ix) : index(std::move(ix)) {}
  std::mutex mu;
  qor_library::index::Index index;
  // One more each time the writer is taken and each time it is given
  // back: odd while someone holds it. The same even value before and
  // after a read means that no write was made or under way in between.
  std::atomic<std::uint64_t> turns{0};
};

// The locked writer. Holds the writer alive while held.
class WriterGuard {
 public:
  WriterGuard(std::shared_ptr<Writer> writer, std::unique_lock<std::mutex> lock)
      : writer_(std::move(writer)), lock_(std::move(lock)) {
    writer_->turns.fetch_add(1, std::memory_order_acq_rel);
  }
  WriterGuard(WriterGuard&&) = default;
  WriterGuard& operator=(WriterGuard&&) = delete;
  ~WriterGuard() {
    if (lock_.owns_lock()) writer_->turns.fetch_add(1, std::memory_order_acq_rel);
  }

  qor_library::index::Index& operator*() const { return writer_->index; }
  qor_library::index::Index* operator->() const { return &writer_->index; }

 private:
  std::shared_ptr<Writer> writer_;
  std::unique_lock<std::mutex> lock_;
};

class Waiters {
 public:
  // Counts this thread as waiting while it blocks on the writer's mutex.
  WriterGuard lock(std::shared_ptr<Writer> writer);
  // Takes the writer without being counted: the taker looks at the count
  // between its turns and lets the counted waiters go first.
  static WriterGuard lock_uncounted(std::shared_ptr<Writer> writer);
  // Threads waiting for the writer right now.
  std::uint64_t waiting() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace qor_library::core::waiters
