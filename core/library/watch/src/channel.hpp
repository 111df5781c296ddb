#pragma once
// The bounded hand-over from the event facility's thread to the watcher's.
// Sending never blocks: when the queue is full the last item becomes a
// rescan request and later items are dropped until the watcher catches up,
// so a flood of events during a long scan costs one rescan, not memory.
// Waits run on the watcher's clock, so a test clock drives them too.

#include <cstddef>
#include <deque>
#include <vector>

#include "qor/clock/wait.hpp"
#include "qor/file_events/watcher.hpp"

namespace qor_library::watch::detail {

class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 8192;

  EventChannel(qor_clock::SharedClock clock, std::size_t capacity = kCapacity);

  void send(qor_file_events::Result item);
  // No more items will be sent; those queued are still received.
  void close();
  // Wakes every wait for good.
  void stop();

  struct Turn {
    std::vector<qor_file_events::Result> items;
    bool closed = false;
    bool stopped = false;
  };
  // Waits at most `limit` for an item, then takes up to `max_items`.
  Turn receive(qor_clock::MonoTime::Duration limit, std::size_t max_items);
  // Waits `limit`, or until stopped; true when stopped.
  bool sleep(qor_clock::MonoTime::Duration limit);

  std::size_t size() const;

 private:
  qor_clock::ClockWait wait_;
  std::size_t capacity_;
  std::deque<qor_file_events::Result> queue_;
  bool lost_ = false;  // the last queued item stands for dropped ones
  bool closed_ = false;
  bool stopped_ = false;
};

// The item that stands for events that were dropped.
qor_file_events::Result lost_events();

}  // namespace qor_library::watch::detail
