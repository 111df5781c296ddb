#include "qor/engine/runloop/relay.hpp"

#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"
#include "qor/engine/runloop/running_engine.hpp"
#include "qor/quic/relay.hpp"

namespace qor_engine {

std::expected<RelayAddress, std::string> parse_relay_address(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  if (s.empty()) return std::unexpected("empty address");
  // The one grammar the node's endpoint takes: what passes here is what a
  // link can be made to.
  if (auto url = qor_quic::RelayUrl::parse(s); !url) return std::unexpected(url.error());
  return RelayAddress{std::string(s)};
}

asio::awaitable<void> relay_sync(std::shared_ptr<EngineCalls> state, qor_clock::SharedClock clock) {
  const std::string url = state->relay_url();
  if (url.empty()) co_return;
  const auto node = state->node();
  if (!node) co_return;
  if (clock->wall_ms() < state->relay_retry_ms()) co_return;

  auto relay = parse_relay_address(url);
  if (!relay) {
    qor_applog::warn("qor_api::state::relay_client", "the relay address is not usable",
                     {qor_applog::text("error", "not a relay address: " + relay.error())});
    state->set_relay_block("bad_relay_address");
    co_return;
  }
  if (node->relay_address() != relay->text) {
    node->relay_disable();
    node->insert_relay(*relay);
    node->set_relay_address(relay->text);
    qor_applog::info("qor_net::relay", "relay set up on the endpoint");
  }

  // A fresh relay connection needs a moment; "connecting" after the
  // deadline is left as it is.
  const auto deadline = clock->monotonic().saturating_add(kRelaySettle);
  RelayState now = node->relay_state();
  while (now.kind == RelayState::Kind::connecting && clock->monotonic() < deadline) {
    co_await qor_async::sleep(clock, kRelayPoll);
    now = node->relay_state();
  }
  switch (now.kind) {
    case RelayState::Kind::connected: state->set_relay_block(std::nullopt); break;
    case RelayState::Kind::refused:
      node->relay_disable();
      state->set_relay_retry_ms(clock->wall_ms() + kRelayRefusedMs);
      state->set_relay_block("relay_refused");
      break;
    case RelayState::Kind::none:
    case RelayState::Kind::connecting: break;
  }
}

asio::awaitable<void> relay_setup(std::shared_ptr<EngineCalls> state, qor_clock::SharedClock clock,
                                  Millis wait) {
  co_await qor_async::sleep(clock, wait);
  // A node put in place later (a family made or joined after the wait, a
  // node started again) has a fresh endpoint with no relay on it yet: the
  // sync runs again for each. Only a weak handle waits, so that the state
  // goes when the engine does and the watch closes with it.
  auto installs = state->node_installs();
  std::weak_ptr<EngineCalls> weak = state;
  co_await relay_sync(std::move(state), clock);
  while (co_await installs.changed()) {
    auto again = weak.lock();
    if (!again) co_return;
    co_await relay_sync(std::move(again), clock);
  }
}

}  // namespace qor_engine
