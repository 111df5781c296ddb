#pragma once
// A single-threaded loop that a test steps by hand, so every wake-up,
// time-out and cancellation happens at a point the test chooses. With
// `qor_clock::ManualClock` no test ever waits in real time:
//
//   qor_async::TestLoop loop;
//   auto clock = qor_clock::ManualClock::shared();
//   auto h = qor_async::spawn(loop.ex(), op_with_timeout(clock));
//   loop.drain();                 // runs until everything waits
//   clock->advance(999ms); loop.drain();   // not yet
//   clock->advance(1ms);   loop.drain();   // now the time-out has fired
//
// Declare the loop before the handles and channels of the test, so that
// tasks stopped by dropped handles unwind before the loop goes.

#include <boost/asio/executor_work_guard.hpp>

#include "qor/async/asio.hpp"

namespace qor_async {

class TestLoop {
 public:
  TestLoop() = default;
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;
  ~TestLoop() { drain(); }

  asio::any_io_executor ex() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Runs everything that is ready, including what that makes ready.
  void drain() {
    for (int i = 0; i < 4; ++i) ctx_.poll();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
};

}  // namespace qor_async
