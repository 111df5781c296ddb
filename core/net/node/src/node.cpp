/*
 * Starts a node and carries out the calls made on its handle. Starting checks that the record
 * belongs to the device's keys, binds an endpoint, builds the shared context and spawns the accept
 * loop on it. Later calls read or change that context, each taking the mutex of the field it
 * touches where there is one. The loop and the handles share ownership of the context, and
 * shutdown closes the endpoint before it waits for the loop's finished flag.
 */
#include "qor/net/node/node.hpp"

#include <map>

#include "accept_loop.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/endpoint/endpoint.hpp"

namespace qor_net::node {

namespace asio = qor_async::asio;

namespace {

bool node_runs(codes::Alpn a) {
  return a == codes::Alpn::pair || a == codes::Alpn::record || a == codes::Alpn::drop;
}

}  // namespace

asio::awaitable<std::expected<Node, NetError>> Node::start_with(
    NetConfig config, Handlers handlers, qor_crypto::device::SharedDeviceKeys keys,
    shared::SharedRecord record, qor_clock::SharedClock clock) {
  co_return co_await start_inner(std::move(config), std::move(handlers), std::nullopt,
                                 std::move(keys), std::move(record), std::move(clock));
}

asio::awaitable<std::expected<Node, NetError>> Node::start_inner(
    NetConfig config, Handlers handlers, std::optional<DialAs> dial_as,
    qor_crypto::device::SharedDeviceKeys keys, shared::SharedRecord record,
    qor_clock::SharedClock clock) {
  qor_record::record::RecordIdentity identity;
  {
    // The identity is copied in a block of its own so that the record's guard is gone before the
    // coroutine suspends in bind.
    auto guard = record.lock();
    identity = guard->identity();
  }
  if (identity.me != keys->device_id()) {
    co_return std::unexpected(
        NetError::record_failed("the family record belongs to another device"));
  }

  // The node runs pair, record and drop itself.
  std::map<codes::Alpn, std::shared_ptr<SessionHandler>> map;
  // A handler passed for one of those three is left out without an error, so served lists just the
  // protocols whose handler came from the caller.
  for (auto& [alpn, handler] : handlers) {
    if (!node_runs(alpn)) map[alpn] = std::move(handler);
  }
  std::vector<codes::Alpn> served;
  for (const auto& [alpn, handler] : map) served.push_back(alpn);

  // A config without a transport clock gets the node's clock. It is copied, not moved, because the
  // context still needs clock below.
  auto transport_clock = config.transport_clock ? config.transport_clock : clock;
  auto bound =
      co_await endpoint::bind(endpoint::accepted_alpns(config.announce, served), *keys,
                              config.bind_settings(), config.announce, std::move(transport_clock));
  if (!bound) co_return std::unexpected(std::move(bound.error()));

  auto ctx = std::make_shared<NodeCtx>(std::move(*bound), std::move(keys), identity.family,
                                       std::move(record), std::move(clock), std::move(config),
                                       std::move(dial_as), std::move(map));
  const auto ex = co_await asio::this_coro::executor;
  qor_async::spawn(ex, accept_loop(ctx)).detach();
  co_return Node(std::move(ctx));
}

// The limit covers the wait for finished, not the closing before it, and runs on the node's clock.
// A flag already set gives true at once; a timeout, or a sender that goes away, gives false.
asio::awaitable<bool> Node::shutdown_within(std::chrono::nanoseconds limit) const {
  co_await ctx_->endpoint.close_and_wait();
  auto rx = ctx_->finished.subscribe();
  if (rx.borrow()) co_return true;
  // Takes the receiver as a parameter, so the coroutine's frame owns it, and checks the value
  // before each wait so that a flag set in between is not missed.
  auto wait_set = [](qor_async::watch::Receiver<bool> r) -> asio::awaitable<bool> {
    while (!r.borrow()) {
      if (!co_await r.changed()) co_return false;
    }
    co_return true;
  };
  auto r = co_await qor_async::timeout(ctx_->clock, limit, wait_set(std::move(rx)));
  co_return r.has_value() && *r;
}

WeakNode Node::downgrade() const { return WeakNode(ctx_); }

std::optional<Node> WeakNode::upgrade() const {
  if (auto ctx = ctx_.lock()) return Node(std::move(ctx));
  return std::nullopt;
}

std::vector<qor_quic::SocketAddr> Node::bound_addrs() const { return ctx_->endpoint.local_addrs(); }

std::vector<addrbook::SocketAddr> Node::announce_addrs() const {
  return endpoint::announce_addrs(ctx_->endpoint);
}

addrbook::AddressBook Node::address_book() const {
  std::lock_guard lock(ctx_->addresses_mu);
  return ctx_->addresses;
}

void Node::set_address_book(addrbook::AddressBook book) const {
  std::lock_guard lock(ctx_->addresses_mu);
  ctx_->addresses = std::move(book);
}

// Merges into the ledger already there, whereas set_address_book replaces the whole book.
void Node::set_path_ledger(const pathcount::PathLedger& ledger) const {
  ctx_->ledger.merge(ledger);
}

qor_async::broadcast::Receiver<DeviceId> Node::subscribe_peers() const {
  return ctx_->peers.subscribe();
}

qor_async::watch::Receiver<bool> Node::finished() const { return ctx_->finished.subscribe(); }

void Node::note_round_done() const {
  const auto now = ctx_->clock->monotonic();
  std::lock_guard lock(ctx_->last_round_mu);
  ctx_->last_round = now;
}

std::optional<qor_clock::MonoTime> Node::last_round() const {
  std::lock_guard lock(ctx_->last_round_mu);
  return ctx_->last_round;
}

void Node::set_drop_handler(std::shared_ptr<DropHandler> handler) const {
  std::shared_ptr<DropHandler> old;
  {
    std::lock_guard lock(ctx_->drop_mu);
    old = std::exchange(ctx_->drop_handler, std::move(handler));
  }
  // The earlier handler is released outside the lock.
}

void Node::set_library_bytes(std::shared_ptr<const LibraryBytes> callback) const {
  std::lock_guard lock(ctx_->library_bytes_mu);
  ctx_->library_bytes_fn = std::move(callback);
}

std::vector<std::pair<DeviceId, std::uint64_t>> Node::clock_skewed_peers() const {
  return ctx_->record.clock_skewed_peers();
}

}  // namespace qor_net::node
