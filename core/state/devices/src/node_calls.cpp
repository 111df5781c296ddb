/*
 * Forwards the pairing calls to the wrapped node, adding no checks or state, so errors reach the
 * caller as the node gave them. Both open calls pass nullopt where the node takes an address list.
 */
#include "qor/state/devices/node_calls.hpp"

#include <utility>

namespace qor_state::devices {

// No address list of its own: the node announces its endpoint's addresses.
std::expected<PairingOffer, PairingError> NodePairing::open_pairing() {
  return node_.open_pairing(std::nullopt);
}

std::expected<PairingOffer, PairingError> NodePairing::open_move_pairing() {
  return node_.open_move_pairing(std::nullopt);
}

std::optional<PairingStatus> NodePairing::pairing_status() { return node_.pairing_status(); }

std::expected<PairConfirmed, PairingError> NodePairing::confirm_pairing(std::uint64_t id,
                                                                        PairDecision decision) {
  // The decision is moved on to the node, so the caller's argument is used up here.
  return node_.confirm_pairing(id, std::move(decision));
}

std::expected<void, PairingError> NodePairing::reject_pairing(std::uint64_t id) {
  return node_.reject_pairing(id);
}

std::expected<void, PairingError> NodePairing::cancel_pairing(std::uint64_t id) {
  return node_.cancel_pairing(id);
}

// Read from the node's context at each call.
qor_net::shared::SharedRecord NodePairing::record() const { return node_.ctx()->record; }

}  // namespace qor_state::devices
