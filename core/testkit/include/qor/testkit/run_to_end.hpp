#pragma once
// Runs one coroutine on the test's own thread until it ends, for tests that
// drive an io_context by hand between their steps.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace qor_testkit {

struct CoroutineEnd {
  bool done = false;           // false: still running when the limit passed
  std::exception_ptr failure;  // what it threw, if it did
};

// Runs `work` on `ioc` until it ends or `limit` of real time passes.
//
// The limit only catches a hang, so it sits just inside CTest's own 600 s
// rather than near a test's usual length: a busy two-core machine runs a
// sanitized test several times slower than an idle one. A coroutine still
// running at the limit is cancelled and run until it unwinds, because its
// caller's frame (which it usually refers to) is about to go; one that will
// not unwind ends the program rather than resume later on freed stack.
template <class Awaitable>
CoroutineEnd run_to_end(boost::asio::io_context& ioc, Awaitable work,
                        std::chrono::milliseconds limit = std::chrono::seconds(480)) {
  // Shared with the completion, which comes from this function's own polls.
  auto end = std::make_shared<CoroutineEnd>();
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(
      ioc, std::move(work),
      boost::asio::bind_cancellation_slot(cancel.slot(), [end](std::exception_ptr e) {
        end->failure = e;
        end->done = true;
      }));
  const auto poll_until = [&](std::chrono::steady_clock::time_point until) {
    while (!end->done && std::chrono::steady_clock::now() < until) {
      // An io_context that ran out of work (in the set-up, a tear-down or a
      // step before) stays stopped, and a stopped one runs nothing, not even
      // this coroutine's start, until it is restarted.
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(10));
    }
  };
  poll_until(std::chrono::steady_clock::now() + limit);
  if (end->done) return *end;
  cancel.emit(boost::asio::cancellation_type::terminal);
  poll_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!end->done) {
    std::fputs(
        "run_to_end: the coroutine passed its time limit and did not unwind when cancelled\n",
        stderr);
    std::abort();
  }
  return CoroutineEnd{false, end->failure};
}

}  // namespace qor_testkit
