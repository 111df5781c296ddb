#pragma once
// The shared inner state of a running node: made once at start, shared by
// the node's handles, its accept loop and every connection task, never
// replaced. Each mutex guards one field for a copy, swap or short call and
// is never held across a wait or together with another.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "qor/async/broadcast.hpp"
#include "qor/async/watch.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/net/addrbook/address_book.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/config.hpp"
#include "qor/net/node/handlers.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/net/pathcount/ledger.hpp"
#include "qor/net/relay/relay_link.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/quic/endpoint.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::node {

using qor_record::ids::DeviceId;
using qor_record::ids::FamilyId;

// How many peers a slow `peers` receiver may fall behind.
inline constexpr std::size_t kPeersRoom = 64;

using LibraryBytes = std::function<std::optional<std::uint64_t>()>;

struct NodeCtx {
  NodeCtx(qor_quic::Endpoint endpoint, qor_crypto::device::SharedDeviceKeys keys, FamilyId family,
          shared::SharedRecord record, qor_clock::SharedClock clock, NetConfig config,
          std::optional<DialAs> dial_as,
          std::map<codes::Alpn, std::shared_ptr<SessionHandler>> handlers);
  NodeCtx(const NodeCtx&) = delete;
  NodeCtx& operator=(const NodeCtx&) = delete;

  qor_quic::Endpoint endpoint;  // a handle the layer guards itself
  const qor_crypto::device::SharedDeviceKeys keys;
  const DeviceId device;
  const FamilyId family;
  const shared::SharedRecord record;
  const qor_clock::SharedClock clock;
  const NetConfig config;
  const std::optional<DialAs> dial_as;

  std::mutex addresses_mu;
  addrbook::AddressBook addresses;

  pathcount::PathLedger ledger;  // its own lock

  // When a not_member refusal was last answered to each device.
  std::mutex not_member_mu;
  std::map<DeviceId, qor_clock::MonoTime> not_member_answers;

  // Read without a lock: never changed after the start.
  const std::map<codes::Alpn, std::shared_ptr<SessionHandler>> handlers;

  std::mutex drop_mu;
  std::shared_ptr<DropHandler> drop_handler;

  relay::RelayLink relay;  // its own lock

  mutable std::mutex library_bytes_mu;
  std::shared_ptr<const LibraryBytes> library_bytes_fn;

  // Peers whose first incoming record round succeeded.
  qor_async::broadcast::Sender<DeviceId> peers;

  std::mutex last_round_mu;
  std::optional<qor_clock::MonoTime> last_round;

  // The peers with a live record conversation this node dialled: one is
  // enough to push every new entry, and each role round would otherwise
  // leave one more open for as long as entries keep coming.
  std::mutex live_with_mu;
  std::set<DeviceId> live_with;

  // Set once, when the accept loop has ended.
  qor_async::watch::Sender<bool> finished;

  // The one pairing session of a Photo home; its own lock.
  pairing::Pairings pairings;

  // The library-bytes callback's answer, called without the lock; none
  // when no callback is installed.
  std::optional<std::uint64_t> library_bytes() const;
  // A copy of the installed drop handler, taken under its lock.
  std::shared_ptr<DropHandler> drop();
};

// What the pairing operations use of the node; it must not outlive `ctx`.
inline pairing::PairingCtx pairing_ctx(NodeCtx& ctx) {
  return pairing::PairingCtx{ctx.pairings,
                             ctx.record,
                             *ctx.clock,
                             *ctx.keys,
                             ctx.family,
                             [&ctx] { return endpoint::announce_addrs(ctx.endpoint); },
                             {}};
}

}  // namespace qor_net::node
