// Route work that outlives its request: the result when the request waits,
// a failure as 500 "internal", and the work carried to its end when the
// request is dropped half-way.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "qor/api/server/finish.hpp"
#include "qor/async/runtime.hpp"

namespace qor_api::server {
namespace {

using errors::ApiError;
using Result = std::expected<int, ApiError>;

TEST(FinishEvenIfDropped, AnswersTheWorksResultOrItsFailure) {
  qor_async::Runtime rt({.workers = 2});
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result>()> work;
    int status;  // 0: the value 7
    std::string message;
  };
  const std::vector<Case> cases{
      {"value", []() -> asio::awaitable<Result> { co_return 7; }, 0, ""},
      {"its own error passes through",
       []() -> asio::awaitable<Result> { co_return std::unexpected(ApiError::conflict("busy")); },
       409, "busy"},
      {"a throw is 500 with its text",
       []() -> asio::awaitable<Result> {
         throw std::runtime_error("the disk went away");
         co_return 1;
       },
       500, "the task stopped: the disk went away"},
  };
  for (const auto& c : cases) {
    auto r = rt.block_on(finish_even_if_dropped(c.work()));
    ASSERT_TRUE(r) << c.name;
    if (c.status == 0) {
      ASSERT_TRUE(*r) << c.name;
      EXPECT_EQ(**r, 7);
      continue;
    }
    ASSERT_FALSE(*r) << c.name;
    EXPECT_EQ(r->error().status(), c.status) << c.name;
    EXPECT_EQ(r->error().message(), c.message) << c.name;
  }
  // Work that answers a plain value is wrapped too.
  auto plain = rt.block_on(finish_even_if_dropped([]() -> asio::awaitable<int> { co_return 3; }()));
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, 3);
  rt.shutdown(std::chrono::seconds(5));
}

TEST(FinishEvenIfDropped, ADroppedRequestLeavesTheWorkRunning) {
  qor_async::Runtime rt({.workers = 2});
  auto [started_tx, started_rx] = qor_async::oneshot::channel<bool>();
  auto [go_tx, go_rx] = qor_async::oneshot::channel<bool>();
  auto [done_tx, done_rx] = qor_async::oneshot::channel<int>();
  auto work = [](qor_async::oneshot::Sender<bool> started, qor_async::oneshot::Receiver<bool> go,
                 qor_async::oneshot::Sender<int> done) -> asio::awaitable<Result> {
    (void)started.send(true);
    (void)co_await go.recv();
    (void)done.send(42);
    co_return 42;
  };
  auto request = rt.spawn(
      finish_even_if_dropped(work(std::move(started_tx), std::move(go_rx), std::move(done_tx))));
  ASSERT_TRUE(rt.block_on(started_rx.recv()));
  // The page went away: the request is cancelled while it waits.
  request.abort();
  auto ended = request.wait_blocking();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), qor_async::Error::Kind::cancelled);
  // The work goes on to its end.
  ASSERT_TRUE(go_tx.send(true));
  auto done = rt.block_on(done_rx.recv());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, 42);
  rt.shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace qor_api::server
