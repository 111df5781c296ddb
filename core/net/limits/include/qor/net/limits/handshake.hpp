#pragma once
// The rule every endpoint that accepts connections puts on handshakes: at
// most 64 in flight, the oldest dropped when a new one comes, and 10 s for
// each. Without it anyone on the network could hold an endpoint with
// handshakes they never finish.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/limits/limits.hpp"
#include "qor/quic/endpoint.hpp"

namespace qor_net::limits {

inline constexpr std::uint64_t kHandshakeSlots = 64;
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// Finishes the handshake of `incoming` while it holds `slot`: none when a
// later handshake evicted it, when `limit` passed on `clock`, or when the
// handshake failed (each logged at INFO to `log_target`). The slot is given
// back once the handshake ends, whichever way.
qor_async::asio::awaitable<std::optional<qor_quic::Accepted>> finish_handshake(
    qor_quic::Incoming incoming, Slot slot, qor_clock::SharedClock clock,
    std::chrono::nanoseconds limit, std::string_view log_target);

}  // namespace qor_net::limits
