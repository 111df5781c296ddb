// The preview gates: first come, first served; a waiter that goes away
// gives up its place (or the permit it was just given).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "qor/api/ranges/preview_gate.hpp"
#include "qor/async/runtime.hpp"

namespace qor_api::ranges {
namespace {

// Lets the other tasks of the runtime run until `done` holds.
asio::awaitable<void> until(const std::function<bool()>& done) {
  while (!done()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Takes a permit and notes its turn.
asio::awaitable<void> take(FifoGate& gate, std::mutex& mu, std::vector<int>& order, int i) {
  auto p = co_await gate.acquire();
  std::lock_guard lock(mu);
  order.push_back(i);
}

TEST(FifoGate, WaitersAreLetInInTheOrderTheyCame) {
  qor_async::Runtime rt({.workers = 1});
  FifoGate gate(2);
  std::mutex mu;
  std::vector<int> order;
  auto body = [&]() -> asio::awaitable<void> {
    auto a = co_await gate.acquire();
    auto b = co_await gate.acquire();
    EXPECT_EQ(gate.held(), 2u);
    std::vector<qor_async::JoinHandle<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(rt.spawn(take(gate, mu, order, i)));
      co_await until([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); });
    }
    // One waiter goes away before its turn: the rest keep their places.
    tasks[1].abort();
    co_await until([&] { return gate.waiting() == 4; });
    a->release();
    co_await until([&] { return order.size() == 4; });
    b->release();
    EXPECT_EQ(gate.held(), 0u);
    gate.close();
    EXPECT_FALSE(co_await gate.acquire());
  };
  rt.block_on(body());
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3, 4}));
}

TEST(PreviewGates, SizesBelow1600TakeTheFirstGate) {
  PreviewGates g;
  EXPECT_EQ(&g.for_size(320), &g.first);
  EXPECT_EQ(&g.for_size(1600), &g.second);
}

}  // namespace
}  // namespace qor_api::ranges
