#pragma once
// A single-threaded loop that a test steps by hand, so every wake-up and
// cancellation happens at a point the test chooses.

#include <boost/asio/executor_work_guard.hpp>

#include "qor/async/async.hpp"

namespace qor_async::testing {

struct Loop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};

  asio::any_io_executor ex() { return ctx.get_executor(); }
  // Runs everything that is ready, including what that makes ready.
  void drain() {
    for (int i = 0; i < 4; ++i) ctx.poll();
  }
  // Tasks still running at the end are stopped by their dropped handles;
  // let them unwind before the context goes.
  ~Loop() { drain(); }
};

}  // namespace qor_async::testing
