/*
 * Passes events from the thread that sends them to the one that waits for them, through a queue
 * guarded by the mutex of the wait itself. Sending fills the queue, and receiving takes items out
 * in batches; only when a batch empties the queue does a full channel accept events again. Closing
 * and stopping set flags that are never cleared: both end sending, but only stopping also ends a
 * sleep.
 */
#include "channel.hpp"

#include <mutex>

namespace qor_library::watch::detail {

qor_file_events::Result lost_events() {
  qor_file_events::Event e;
  e.kind = qor_file_events::Kind::other;
  e.needs_rescan = true;
  return e;
}

EventChannel::EventChannel(qor_clock::SharedClock clock, std::size_t capacity)
    : wait_(std::move(clock)), capacity_(capacity < 1 ? 1 : capacity) {}

void EventChannel::send(qor_file_events::Result item) {
  {
    std::lock_guard lock(wait_.mutex());
    if (closed_ || stopped_) return;
    if (lost_) return;  // a rescan is asked for already: it covers this event
    // With a capacity of 4, three events are queued as they came and the fourth is replaced by the
    // request, since 3 + 1 >= 4.
    if (queue_.size() + 1 >= capacity_) {
      // The last place holds the rescan request.
      queue_.push_back(lost_events());
      lost_ = true;
    } else {
      queue_.push_back(std::move(item));
    }
  }
  wait_.notify_all();
}

void EventChannel::close() {
  {
    std::lock_guard lock(wait_.mutex());
    closed_ = true;
  }
  wait_.notify_all();
}

void EventChannel::stop() {
  {
    std::lock_guard lock(wait_.mutex());
    stopped_ = true;
  }
  wait_.notify_all();
}

EventChannel::Turn EventChannel::receive(qor_clock::MonoTime::Duration limit,
                                         std::size_t max_items) {
  std::unique_lock lock(wait_.mutex());
  wait_.wait_for(lock, limit, [&] { return !queue_.empty() || closed_ || stopped_; });
  Turn turn;
  while (!queue_.empty() && turn.items.size() < max_items) {
    turn.items.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // Room again: new events are queued, after the rescan request taken here.
  if (queue_.empty()) lost_ = false;
  // Items still queued keep this false, so that the reader comes back for them.
  turn.closed = closed_ && queue_.empty();
  turn.stopped = stopped_;
  return turn;
}

bool EventChannel::sleep(qor_clock::MonoTime::Duration limit) {
  std::unique_lock lock(wait_.mutex());
  return wait_.wait_for(lock, limit, [&] { return stopped_; });
}

std::size_t EventChannel::size() const {
  std::lock_guard lock(wait_.mutex());
  return queue_.size();
}

}  // namespace qor_library::watch::detail
