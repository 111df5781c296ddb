/*
 * Gives an Error's kind as a short code for programs and as a sentence for people, with the stop
 * detail or the missed count worked in.
 */
#include "qor/async/error.hpp"

#include <fmt/format.h>

namespace qor_async {

std::string Error::code() const {
  switch (kind_) {
    case Kind::cancelled: return "cancelled";
    case Kind::task_stopped: return "task_stopped";
    case Kind::timed_out: return "timed_out";
    case Kind::closed: return "closed";
    case Kind::full: return "full";
    case Kind::empty: return "empty";
    case Kind::lagged: return "lagged";
  }
  // Reached only when `kind_` holds none of the values above; having no default label lets
  // compilers warn about an enumerator without a case.
  return "unknown";
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::cancelled: return "the task was cancelled";
    case Kind::task_stopped:
      return detail_.empty() ? "the task stopped" : "the task stopped: " + detail_;
    case Kind::timed_out: return "the operation timed out";
    case Kind::closed: return "the channel is closed";
    case Kind::full: return "the channel is full";
    case Kind::empty: return "the channel is empty";
    case Kind::lagged:
      // 1 gives "missed 1 item", 44 gives "missed 44 items"; 0 takes the plural too.
      return fmt::format("the receiver fell behind and missed {} item{}", missed_,
                         missed_ == 1 ? "" : "s");
  }
  return "unknown error";
}

}  // namespace qor_async
