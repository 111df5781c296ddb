// The node's relay link: putting a relay on the endpoint and taking it off.

#include "qor/applog/event.hpp"
#include "qor/net/node/node.hpp"

namespace qor_net::node {

namespace asio = qor_async::asio;

namespace {
constexpr std::string_view kRelayTarget = "qor_net::relay";
}  // namespace

asio::awaitable<std::expected<void, NetError>> Node::relay_enable(std::string text) const {
  auto url = qor_quic::RelayUrl::parse(text);
  // A text that does not parse leaves the current relay in place.
  if (!url) co_return std::unexpected(NetError::connect("not a relay address: " + url.error()));
  // Setting the same URL again changes nothing, so a working relay link is not taken down and
  // built up anew.
  if (ctx_->relay.get() == *url) co_return std::expected<void, NetError>{};
  // The old relay comes off first: a change of URL passes through none.
  co_await relay_disable();
  insert_relay(*url);
  set_relay_url(*url);
  qor_applog::info(kRelayTarget, "relay set up on the endpoint",
                   {qor_applog::text("relay", url->text())});
  co_return std::expected<void, NetError>{};
}

// With no URL stored this does nothing, so relay_enable can call it without checking first. On a
// closed endpoint the URL still leaves the context, but the endpoint itself is not touched.
asio::awaitable<void> Node::relay_disable() const {
  const auto old = ctx_->relay.take();
  if (!old) co_return;
  if (!ctx_->endpoint.is_closed()) ctx_->endpoint.remove_relay(*old);
  qor_applog::info(kRelayTarget, "relay taken off the endpoint (local-only)",
                   {qor_applog::text("relay", old->text())});
}

// Without a URL the default state is returned; otherwise the state is worked out from the
// endpoint's relay status at the time of the call.
relay::RelayState Node::relay_state() const {
  const auto url = ctx_->relay.get();
  if (!url) return {};
  return relay::state_in(url, ctx_->endpoint.relay_status());
}

std::optional<std::string> Node::relay_url() const {
  const auto url = ctx_->relay.get();
  if (!url) return std::nullopt;
  return url->text();
}

// Gives false and leaves the endpoint alone once it is closed.
bool Node::insert_relay(const qor_quic::RelayUrl& url) const {
  if (ctx_->endpoint.is_closed()) return false;
  ctx_->endpoint.insert_relay(url);
  return true;
}

void Node::set_relay_url(qor_quic::RelayUrl url) const { ctx_->relay.set(std::move(url)); }

}  // namespace qor_net::node
