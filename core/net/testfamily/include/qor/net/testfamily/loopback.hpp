#pragma once
// A computer's node configuration for tests and benchmarks that start real
// nodes side by side: 127.0.0.1 only, its port from the kernel, so that
// runs at once never meet.

#include <string>
#include <string_view>
#include <utility>

#include "qor/net/node/config.hpp"

namespace qor_net::testfamily {

// `feature`, when given, is the one feature offered to peers. (One text
// rather than a list: a braced list in a coroutine's co_await expression
// does not compile with g++ 12.)
inline qor_net::node::NetConfig loopback_node(std::string name, std::string_view feature = {}) {
  auto c = qor_net::node::NetConfig::computer(1, std::move(name));
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  if (!feature.empty()) c.features = {std::string(feature)};
  return c;
}

}  // namespace qor_net::testfamily
