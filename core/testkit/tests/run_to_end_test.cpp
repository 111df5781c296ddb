/*
 * Runs coroutines that wait on a timer through run_to_end and checks both outcomes: one cut off at
 * its limit, and one that ends by itself, with or without an exception.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

#include "qor/testkit/run_to_end.hpp"

namespace qor_testkit {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sets its flag when the coroutine's frame lets it go.
struct Unwound {
  // Points at a local of the test, which must outlive the coroutine's frame.
  bool* flag;
  ~Unwound() { *flag = true; }
};

asio::awaitable<void> wait_an_hour(bool* unwound, int* resumed) {
  Unwound guard{unwound};
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  // Reached only if the wait ends normally; unwinding skips it.
  ++*resumed;
}

TEST(RunToEnd, ACoroutinePastItsLimitIsUnwoundBeforeTheCallGivesUp) {
  asio::io_context ioc;
  bool unwound = false;
  int resumed = 0;
  const auto end = run_to_end(ioc, wait_an_hour(&unwound, &resumed), 20ms);
  EXPECT_FALSE(end.done);
  EXPECT_TRUE(unwound);
  // Nothing of it is left to run once the caller's locals are gone.
  ioc.restart();
  // A stopped context would run nothing, hence the restart before it: zero now means that no
  // handler was left behind.
  EXPECT_EQ(ioc.poll(), 0u);
  EXPECT_EQ(resumed, 0);
}

asio::awaitable<void> answer(bool fail) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  if (fail) throw std::runtime_error("no");
}

TEST(RunToEnd, AnEndedCoroutineGivesItsFailureIfAny) {
  asio::io_context ioc;
  const auto ok = run_to_end(ioc, answer(false));
  EXPECT_TRUE(ok.done);
  EXPECT_FALSE(ok.failure);
  const auto failed = run_to_end(ioc, answer(true));
  // A throw counts as an end too: done stays true and failure carries the exception.
  EXPECT_TRUE(failed.done);
  EXPECT_TRUE(failed.failure);
}

}  // namespace
}  // namespace qor_testkit
