#pragma once
// The relay set-up: the configured relay address put on the node's
// endpoint, its connection given a few seconds to settle, and what came of
// it recorded as the relay block the status shows.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/engine/calls/state_calls.hpp"

namespace qor_engine {

// A relay address as the node's endpoint takes it (https only, a host, an
// optional port and path, e.g. "https://relay.example.net:8443/"), kept as
// configured less surrounding blanks; otherwise the parser's reason.
std::expected<RelayAddress, std::string> parse_relay_address(std::string_view text);

// One pass. Does nothing without a configured address, without a node, or
// before the retry time that a refusal set.
asio::awaitable<void> relay_sync(std::shared_ptr<EngineCalls> state, qor_clock::SharedClock clock);

// The run loop's relay set-up task: `wait` after the start one pass, and
// one more for each node put in place after it; ends once the state is
// gone.
asio::awaitable<void> relay_setup(std::shared_ptr<EngineCalls> state, qor_clock::SharedClock clock,
                                  Millis wait);

}  // namespace qor_engine
