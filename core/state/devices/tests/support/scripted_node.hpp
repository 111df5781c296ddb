#pragma once
// A pairing node whose session, refusals and seams a test scripts, behind
// the interface the page's operations use.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qor/state/devices/node_calls.hpp"

namespace qor_state::devices {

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
  void set_confirmed_device(qor_record::ids::DeviceId device);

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
  qor_record::ids::DeviceId confirmed_device_{};
  std::vector<std::string> calls_;
  std::optional<PairDecision> last_decision_;
};

}  // namespace qor_state::devices
