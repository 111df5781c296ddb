// The engine's pairing operations, on the registry in the node's context.

#include <utility>

#include "qor/net/node/node.hpp"

namespace qor_net::node {

namespace {

// A list given by the caller is used as it is, even when empty; the endpoint's own addresses stand
// in just when none was passed. The move spares a copy, since *addrs does not name a local
// variable.
std::vector<addrbook::SocketAddr> or_announced(
    const NodeCtx& ctx, std::optional<std::vector<addrbook::SocketAddr>> addrs) {
  if (addrs) return std::move(*addrs);
  return endpoint::announce_addrs(ctx.endpoint);
}

}  // namespace

std::expected<pairing::PairingOffer, pairing::PairingError> Node::open_pairing(
    std::optional<std::vector<addrbook::SocketAddr>> addrs) const {
  return pairing::open(pairing_ctx(*ctx_), or_announced(*ctx_, std::move(addrs)), false);
}

// Differs from open_pairing in the last argument alone, which is true here.
std::expected<pairing::PairingOffer, pairing::PairingError> Node::open_move_pairing(
    std::optional<std::vector<addrbook::SocketAddr>> addrs) const {
  return pairing::open(pairing_ctx(*ctx_), or_announced(*ctx_, std::move(addrs)), true);
}

// As in the calls around it, the pairing context is made from the node's context for this one
// call, so callers need no more than the handle.
pairing::StatusRx Node::watch_pairing() const { return pairing::watch(pairing_ctx(*ctx_)); }

std::optional<pairing::PairingStatus> Node::pairing_status() const {
  return pairing::status(pairing_ctx(*ctx_));
}

std::expected<pairing::PairConfirmed, pairing::PairingError> Node::confirm_pairing(
    std::uint64_t id, pairing::PairDecision decision) const {
  return pairing::confirm(pairing_ctx(*ctx_), id, std::move(decision));
}

std::expected<void, pairing::PairingError> Node::reject_pairing(std::uint64_t id) const {
  return pairing::reject(pairing_ctx(*ctx_), id);
}

std::expected<void, pairing::PairingError> Node::cancel_pairing(std::uint64_t id) const {
  return pairing::cancel(pairing_ctx(*ctx_), id);
}

}  // namespace qor_net::node
