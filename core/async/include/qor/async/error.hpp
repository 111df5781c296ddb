#pragma once
// The one error type of the async kit.

#include <cstdint>
#include <string>

namespace qor_async {

class Error {
 public:
  enum class Kind {
    cancelled,     // the task was stopped through its handle
    task_stopped,  // the task or blocking function ended by an exception
    timed_out,     // a time-out elapsed first
    closed,        // the other side of a channel is gone
    full,          // a bounded channel had no room (try_send only)
    empty,         // nothing to receive yet (try_recv only)
    lagged,        // a broadcast receiver fell behind; see `missed()`
  };

  static Error cancelled() { return Error(Kind::cancelled); }
  // `detail` (the exception's text, if any) is added after ": ".
  static Error task_stopped(std::string detail = {}) {
    Error e(Kind::task_stopped);
    e.detail_ = std::move(detail);
    return e;
  }
  static Error timed_out() { return Error(Kind::timed_out); }
  static Error closed() { return Error(Kind::closed); }
  static Error full() { return Error(Kind::full); }
  static Error empty() { return Error(Kind::empty); }
  static Error lagged(std::uint64_t missed) {
    Error e(Kind::lagged);
    e.missed_ = missed;
    return e;
  }

  Kind kind() const { return kind_; }
  // How many items a lagging broadcast receiver lost; 0 for other kinds.
  std::uint64_t missed() const { return missed_; }

  // "cancelled", "task_stopped", "timed_out", "closed", "full", "empty", "lagged".
  std::string code() const;
  // E.g. "the task stopped", "the receiver fell behind and missed 44 items".
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t missed_ = 0;
  std::string detail_;
};

}  // namespace qor_async
