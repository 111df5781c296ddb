#pragma once
// The six pairing calls the page's operations make on the running node,
// behind one interface: `NodePairing` over the real node, and
// `ScriptedPairingNode`, a stand-in whose session, refusals and seams the
// tests script. Each call is short and waits for nothing on the network.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/net/node/node.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/net/shared/shared_record.hpp"

namespace qor_api::state::pairing_devices {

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

// The registry's behaviour in small: one session at a time, numbered from
// 1; a new offer ends a live session as cancelled; reject only while
// waiting for the user; confirm of a waiting session ends it done (a move
// session refuses a phone). Every call is noted in `calls`.
class ScriptedPairingNode final : public PairingNode {
 public:
  explicit ScriptedPairingNode(qor_net::shared::SharedRecord record);

  std::expected<PairingOffer, PairingError> open_pairing() override;
  std::expected<PairingOffer, PairingError> open_move_pairing() override;
  std::optional<PairingStatus> pairing_status() override;
  std::expected<PairConfirmed, PairingError> confirm_pairing(std::uint64_t id,
                                                             PairDecision decision) override;
  std::expected<void, PairingError> reject_pairing(std::uint64_t id) override;
  std::expected<void, PairingError> cancel_pairing(std::uint64_t id) override;
  qor_net::shared::SharedRecord record() const override { return record_; }

  // --- the script, each under the stand-in's lock
  // The joining device reached the code: running, then waiting_for_user.
  void join(JoiningDevice device, std::uint16_t code,
            SessionState state = SessionState::waiting_for_user);
  // Replaces the session's status as it is.
  void set_status(std::optional<PairingStatus> status);
  // The next opens fail with these, in order.
  void refuse_opens(std::vector<PairingError> errors);
  // The next confirms fail with these, in order, leaving the session.
  void refuse_confirms(std::vector<PairingError> errors);
  // Offers whose link cannot be made.
  void break_links(bool broken);
  // Run at each open after the offer was made (outside the lock).
  void on_open(std::function<void()> f);
  // What the confirm of a computer or phone gives as the new device.
  void set_confirmed_device(qor_log::ids::DeviceId device);

  std::vector<std::string> calls() const;
  std::optional<PairDecision> last_decision() const;

 private:
  std::expected<PairingOffer, PairingError> open(bool is_move);

  mutable std::mutex mu_;
  qor_net::shared::SharedRecord record_;
  std::optional<PairingStatus> status_;
  std::uint64_t next_id_ = 1;
  std::deque<PairingError> open_refusals_;
  std::deque<PairingError> confirm_refusals_;
  bool broken_links_ = false;
  std::function<void()> on_open_;
  qor_log::ids::DeviceId confirmed_device_{};
  std::vector<std::string> calls_;
  std::optional<PairDecision> last_decision_;
};

}  // namespace qor_api::state::pairing_devices
