#pragma once
// The peer node: a handle on one running node's context. Copies are the
// same node. The engine keeps a `Node`; long-running tasks keep `WeakNode`s,
// which upgrade for as long as the node's accept loop runs.
//
// Log lines go to the targets "qor_net::node" and "qor_net::relay".

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/broadcast.hpp"
#include "qor/async/watch.hpp"
#include "qor/net/collect/collect.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/relay/relay_link.hpp"

namespace qor_net::node {

using error::NetError;

using Handlers = std::vector<std::pair<codes::Alpn, std::shared_ptr<SessionHandler>>>;

// How long a record conversation between two computers stays open without
// traffic, when the accepting node serves others; the Mirror and Viewer
// computers dial their Photo home with the same live period.
inline constexpr std::chrono::seconds kComputerLive{600};

class WeakNode;

class Node {
 public:
  // `start_inner` without a DialAs.
  static qor_async::asio::awaitable<std::expected<Node, NetError>> start_with(
      NetConfig config, Handlers handlers, qor_crypto::device::SharedDeviceKeys keys,
      shared::SharedRecord record, qor_clock::SharedClock clock);
  // Checks that the record is this device's, keeps the handlers of backup,
  // replica, fetch and diag (the later of two for one protocol), binds the
  // endpoint and starts the accept loop on the caller's executor.
  static qor_async::asio::awaitable<std::expected<Node, NetError>> start_inner(
      NetConfig config, Handlers handlers, std::optional<DialAs> dial_as,
      qor_crypto::device::SharedDeviceKeys keys, shared::SharedRecord record,
      qor_clock::SharedClock clock);

  // Closes the endpoint (ending every connection) and waits at most `limit`
  // for the accept loop to end; true when it did.
  qor_async::asio::awaitable<bool> shutdown_within(std::chrono::nanoseconds limit) const;

  WeakNode downgrade() const;
  const std::shared_ptr<NodeCtx>& ctx() const { return ctx_; }

  std::vector<qor_quic::SocketAddr> bound_addrs() const;
  std::vector<addrbook::SocketAddr> announce_addrs() const;
  addrbook::AddressBook address_book() const;
  void set_address_book(addrbook::AddressBook book) const;
  // Merges a loaded ledger into the node's own.
  void set_path_ledger(const pathcount::PathLedger& ledger) const;
  qor_async::broadcast::Receiver<DeviceId> subscribe_peers() const;
  // A receiver of the flag the accept loop sets when it has ended.
  qor_async::watch::Receiver<bool> finished() const;
  void note_round_done() const;
  std::optional<qor_clock::MonoTime> last_round() const;
  void set_drop_handler(std::shared_ptr<DropHandler> handler) const;
  void set_library_bytes(std::shared_ptr<const LibraryBytes> callback) const;
  std::vector<std::pair<DeviceId, std::uint64_t>> clock_skewed_peers() const;

  // ---- record sync ----

  // Dials the device and runs one record round with it; a zero `live` then
  // ends the conversation, any other lets it go on in the background with
  // that idle limit while the first round's report comes back at once (or
  // ends it too when a live conversation this node dialled runs with the
  // device still: that one pushes every new entry already).
  // The dial's or the round's error; a round cut short because the peer's
  // removal arrived during it gives its report.
  qor_async::asio::awaitable<std::expected<recordsync::RecordSyncReport, NetError>>
  sync_record_with(DeviceId peer, std::chrono::nanoseconds live) const;
  // One round with every other computer of the family at once within
  // `limit`; a change of `watch` looks again for computers that joined.
  qor_async::asio::awaitable<collect::CollectReport> collect_from_computers_while(
      std::chrono::nanoseconds limit,
      std::optional<qor_async::watch::Receiver<std::uint64_t>> watch = std::nullopt) const;

  // ---- the relay link ----

  // Puts the relay on the endpoint and remembers it; the URL in use already
  // changes nothing. "not a relay address: …" for a text that is none.
  qor_async::asio::awaitable<std::expected<void, NetError>> relay_enable(std::string text) const;
  // Takes the relay off the endpoint and forgets it.
  qor_async::asio::awaitable<void> relay_disable() const;
  relay::RelayState relay_state() const;
  std::optional<std::string> relay_url() const;
  // The two steps of the engine's relay sync: the relay put on the endpoint
  // unless it is closed (false then), and the URL recorded as in use.
  bool insert_relay(const qor_quic::RelayUrl& url) const;
  void set_relay_url(qor_quic::RelayUrl url) const;

  // ---- pairing, on a Photo home ----

  // A code for a phone or computer; `addrs` for the QR code, none meaning
  // the announced addresses (an empty list stays empty).
  std::expected<pairing::PairingOffer, pairing::PairingError> open_pairing(
      std::optional<std::vector<addrbook::SocketAddr>> addrs) const;
  // A code for the computer the Photo home moves to.
  std::expected<pairing::PairingOffer, pairing::PairingError> open_move_pairing(
      std::optional<std::vector<addrbook::SocketAddr>> addrs) const;
  pairing::StatusRx watch_pairing() const;
  std::optional<pairing::PairingStatus> pairing_status() const;
  std::expected<pairing::PairConfirmed, pairing::PairingError> confirm_pairing(
      std::uint64_t id, pairing::PairDecision decision) const;
  std::expected<void, pairing::PairingError> reject_pairing(std::uint64_t id) const;
  std::expected<void, pairing::PairingError> cancel_pairing(std::uint64_t id) const;

  friend bool operator==(const Node& a, const Node& b) { return a.ctx_ == b.ctx_; }

 private:
  friend class WeakNode;
  friend Node node_of(std::shared_ptr<NodeCtx> ctx);
  explicit Node(std::shared_ptr<NodeCtx> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<NodeCtx> ctx_;
};

class WeakNode {
 public:
  WeakNode() = default;
  std::optional<Node> upgrade() const;

 private:
  friend class Node;
  explicit WeakNode(std::weak_ptr<NodeCtx> ctx) : ctx_(std::move(ctx)) {}
  std::weak_ptr<NodeCtx> ctx_;
};

}  // namespace qor_net::node
