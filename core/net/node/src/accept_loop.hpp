#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "qor/async/asio.hpp"
#include "qor/net/limits/handshake.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/node/node.hpp"

namespace qor_net::node {

// Handshakes in flight before the oldest is dropped, the time one may take,
// and the open connections allowed: from members, from other devices, and
// from other devices on the pair protocol.
inline constexpr std::uint64_t kHandshakeSlots = limits::kHandshakeSlots;
inline constexpr std::chrono::seconds kHandshakeLimit = limits::kHandshakeLimit;
inline constexpr std::uint64_t kMemberCeiling = 256;
inline constexpr std::uint64_t kStrangerCeiling = 64;
inline constexpr std::uint64_t kPairCeiling = 72;

// Takes every incoming connection until the endpoint is closed, then waits
// for the connections' tasks and sets `finished`. Holds the context until it
// ends.
qor_async::asio::awaitable<void> accept_loop(std::shared_ptr<NodeCtx> ctx);

// The node handle a handler is given.
Node node_of(std::shared_ptr<NodeCtx> ctx);

}  // namespace qor_net::node
