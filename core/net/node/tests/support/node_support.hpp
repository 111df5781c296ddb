#pragma once
// A node of a real family's Photo home on 127.0.0.1, started on a runtime
// of the test's own, and a bare endpoint that dials it.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/test_family.hpp"

namespace qor_net::node::testing {

using testfamily::TestFamily;

inline NetConfig loopback_config() {
  NetConfig c = NetConfig::computer(1, "Photo home");
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  // The transport keeps real time when a test moves the node's clock.
  c.transport_clock = qor_clock::SystemClock::shared();
  return c;
}

struct NodeFixture : ::testing::Test {
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  shared::SharedRecord record{f.record_for(TestFamily::id(f.home))};
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();

  template <class T>
  T run(qor_async::asio::awaitable<T> a) {
    auto r = rt.spawn(std::move(a)).wait_blocking();
    if (!r) throw std::runtime_error("the task failed");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::expected<Node, NetError> start(NetConfig config = loopback_config(),
                                      Handlers handlers = {}) {
    return run(
        Node::start_with(std::move(config), std::move(handlers), f.home_keys, record, clock));
  }
  Node started(NetConfig config = loopback_config(), Handlers handlers = {}) {
    auto n = start(std::move(config), std::move(handlers));
    if (!n) throw std::runtime_error(n.error().message());
    return std::move(*n);
  }
  void stop(const Node& n) { EXPECT_TRUE(run(n.shutdown_within(std::chrono::seconds(10)))); }
};

}  // namespace qor_net::node::testing
