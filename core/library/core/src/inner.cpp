#include "inner.hpp"

#include <unistd.h>

namespace qor_library::core {

void HeldLock::release() {
  lock_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Inner::~Inner() {
  // A warm-up still opening handles would otherwise add them to a pool
  // being released. The last handle may go on any thread, even that one.
  std::optional<WarmTask> task;
  {
    std::lock_guard lock(warm_mu);
    task = std::move(warm);
    warm.reset();
  }
  if (task) {
    task->stop->store(true, std::memory_order_release);
    if (task->thread.joinable()) {
      if (task->thread.get_id() == std::this_thread::get_id()) {
        task->thread.detach();
      } else {
        task->thread.join();
      }
    }
  }
  // The preview worker before the writer: what it finished is recorded
  // while the index can still take it. A worker still in a long job is
  // left behind; its late rows find the writer gone and are dropped.
  preview_worker.reset();
  if (preview_recording) preview_recording->flush();
  // The index connections, then the lists, in the order the members are
  // declared; the lock only after all of them.
  writer.reset();
  if (readers) {
    std::lock_guard lock(readers->mu);
    readers->handles.clear();
  }
  readers.reset();
  received_list.reset();
  lock_file.reset();
  closed->store(true, std::memory_order_release);
}

}  // namespace qor_library::core
