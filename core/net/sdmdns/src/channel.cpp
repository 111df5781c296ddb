/*
 * Passes commands through a queue guarded by the clock wait's own mutex, so a waiting receiver
 * wakes on a send as well as on its deadline. Closing the receiver drops what is queued and makes
 * later sends return false.
 */
#include "channel.hpp"

namespace qor_net::sdmdns {

bool CommandChannel::send(Command c) {
  {
    std::lock_guard lock(wait_.mutex());
    if (receiver_gone_) return false;
    queue_.push_back(c);
  }
  wait_.notify_all();
  return true;
}

void CommandChannel::close_sender() {
  {
    std::lock_guard lock(wait_.mutex());
    sender_gone_ = true;
  }
  wait_.notify_all();
}

void CommandChannel::close_receiver() {
  std::lock_guard lock(wait_.mutex());
  receiver_gone_ = true;
  queue_.clear();
}

CommandChannel::Got CommandChannel::receive_until(qor_clock::MonoTime deadline, Command& out) {
  std::unique_lock lock(wait_.mutex());
  const auto ready = [&] { return !queue_.empty() || sender_gone_; };
  if (deadline == qor_clock::MonoTime::max()) {
    // No limit: wait a day at a time, so no timed wait overflows.
    while (!wait_.wait_for(lock, std::chrono::hours(24), ready)) {
    }
  } else {
    wait_.wait_until(lock, deadline, ready);
  }
  // The queue is looked at before the deadline's outcome, so a command that arrives just as time
  // runs out is still delivered.
  if (!queue_.empty()) {
    out = queue_.front();
    queue_.pop_front();
    return Got::command;
  }
  return sender_gone_ ? Got::closed : Got::timeout;
}

}  // namespace qor_net::sdmdns
