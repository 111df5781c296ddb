#pragma once
// The six pairing calls the page's operations make on the running node,
// behind one interface: `NodePairing` over the real node (the tests script
// one of their own). Each call is short and waits for nothing on the
// network.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor/net/node/node.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/net/shared/shared_record.hpp"

namespace qor_state::devices {

using qor_net::pairing::JoiningDevice;
using qor_net::pairing::PairConfirmed;
using qor_net::pairing::PairDecision;
using qor_net::pairing::PairingError;
using qor_net::pairing::PairingOffer;
using qor_net::pairing::PairingStatus;
using qor_net::pairing::SessionState;

class PairingNode {
 public:
  virtual ~PairingNode() = default;
  // A new session for any device, with the addresses the endpoint announces.
  virtual std::expected<PairingOffer, PairingError> open_pairing() = 0;
  // A new session marked as a move of the Photo home.
  virtual std::expected<PairingOffer, PairingError> open_move_pairing() = 0;
  virtual std::optional<PairingStatus> pairing_status() = 0;
  virtual std::expected<PairConfirmed, PairingError> confirm_pairing(std::uint64_t id,
                                                                     PairDecision decision) = 0;
  virtual std::expected<void, PairingError> reject_pairing(std::uint64_t id) = 0;
  virtual std::expected<void, PairingError> cancel_pairing(std::uint64_t id) = 0;
  // The family record the node serves.
  virtual qor_net::shared::SharedRecord record() const = 0;
};

class NodePairing final : public PairingNode {
 public:
  explicit NodePairing(qor_net::node::Node node) : node_(std::move(node)) {}
  std::expected<PairingOffer, PairingError> open_pairing() override;
  std::expected<PairingOffer, PairingError> open_move_pairing() override;
  std::optional<PairingStatus> pairing_status() override;
  std::expected<PairConfirmed, PairingError> confirm_pairing(std::uint64_t id,
                                                             PairDecision decision) override;
  std::expected<void, PairingError> reject_pairing(std::uint64_t id) override;
  std::expected<void, PairingError> cancel_pairing(std::uint64_t id) override;
  qor_net::shared::SharedRecord record() const override;

 private:
  qor_net::node::Node node_;
};

}  // namespace qor_state::devices
