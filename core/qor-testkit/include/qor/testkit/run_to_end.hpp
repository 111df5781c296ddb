#pragma once
// Runs one coroutine on the test's own thread until it ends, for tests that
// drive an io_context by hand between their steps.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>

namespace qor_testkit {

struct CoroutineEnd {
  bool done = false;           // false: still running when the limit passed
  std::exception_ptr failure;  // what it threw, if it did
};

// Runs `work` on `ioc` until it ends or `limit` of real time passes.
template <class Awaitable>
CoroutineEnd run_to_end(boost::asio::io_context& ioc, Awaitable work,
                        std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  // Shared with the completion, which may still come after a time-out, from a
  // later poll in the fixture's tear-down.
  auto end = std::make_shared<CoroutineEnd>();
  boost::asio::co_spawn(ioc, std::move(work), [end](std::exception_ptr e) {
    end->failure = e;
    end->done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!end->done && std::chrono::steady_clock::now() < until) {
    // An io_context that ran out of work (in the set-up, a tear-down or a
    // step before) stays stopped, and a stopped one runs nothing, not even
    // this coroutine's start, until it is restarted.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
  return *end;
}

}  // namespace qor_testkit
