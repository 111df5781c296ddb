/*
 * Plays the pairing node for the tests, with one session in memory and no network. A test opens a
 * session, uses join() to put a device, a code and a state into it, and then confirms, rejects or
 * cancels it by id. Refusals queued beforehand are handed out one per call, in order, in place of
 * the normal answer. Each node operation is noted in a call list that tests compare. The methods
 * take the same mutex for the shared state, and the open hook runs after it is released.
 */
#include <fmt/format.h>

#include "qor/crypto/pairing/pairing_secret.hpp"
#include "scripted_node.hpp"

namespace qor_state::devices {
namespace {

using Kind = PairingError::Kind;

// Session n expires at this time plus n, so tests can predict the value and tell sessions apart by
// it.
constexpr std::uint64_t kExpiresMs = 1'000'000'000'000;

bool live(SessionState s) { return qor_net::pairing::is_live(s); }

}  // namespace

ScriptedPairingNode::ScriptedPairingNode(qor_net::shared::SharedRecord record)
    : record_(std::move(record)) {
  confirmed_device_.bytes.fill(0x42);
}

// Both kinds of opening end here and differ only in the noted call and the is_move flag. The hook
// and the result are declared outside the locked block because they are used after it.
std::expected<PairingOffer, PairingError> ScriptedPairingNode::open(bool is_move) {
  std::function<void()> after;
  std::expected<PairingOffer, PairingError> out = std::unexpected(PairingError(Kind::internal));
  {
    std::lock_guard lock(mu_);
    calls_.push_back(is_move ? "open_move_pairing" : "open_pairing");
    // A queued refusal returns before an id is taken or the status is touched, so the session held
    // before stays as it was.
    if (!open_refusals_.empty()) {
      auto e = std::move(open_refusals_.front());
      open_refusals_.pop_front();
      return std::unexpected(std::move(e));
    }
    PairingOffer offer;
    // With broken links the offer goes out without its secret text while the session is still
    // opened. The caller thus fails only later, when it makes the link.
    if (!broken_links_) {
      auto secret = qor_crypto::pairing::PairingSecret::generate();
      if (!secret) return std::unexpected(PairingError::internal(secret.error().message()));
      offer.secret_text = secret->to_text();
    }
    qor_net::addrbook::SocketAddr addr;
    addr.ip = {198, 51, 100, 7};
    addr.port = 45123;
    offer.addrs = {addr};
    offer.id = next_id_++;
    offer.expires_ms = kExpiresMs + offer.id;
    offer.family.bytes.fill(0x11);
    offer.device.bytes.fill(0x22);
    if (status_ && live(status_->state)) status_->state = SessionState::cancelled;
    // There is one status slot, so a new session pushes out the old one and its id is no longer
    // found. Designated initializers must follow the order in which the members are declared.
    status_ = PairingStatus{.device = std::nullopt,
                            .reason = std::nullopt,
                            .id = offer.id,
                            .expires_ms = offer.expires_ms,
                            .code = std::nullopt,
                            .added = std::nullopt,
                            .is_move = is_move,
                            .state = SessionState::open};
    after = on_open_;
    out = std::move(offer);
  }
  // Called without the lock, so that the hook can use this node, for example to let a device join.
  // Under the lock, such a call would wait for a mutex its own thread holds.
  if (after) after();
  return out;
}

std::expected<PairingOffer, PairingError> ScriptedPairingNode::open_pairing() {
  return open(false);
}

std::expected<PairingOffer, PairingError> ScriptedPairingNode::open_move_pairing() {
  return open(true);
}

std::optional<PairingStatus> ScriptedPairingNode::pairing_status() {
  std::lock_guard lock(mu_);
  calls_.push_back("pairing_status");
  return status_;
}

std::expected<PairConfirmed, PairingError> ScriptedPairingNode::confirm_pairing(
    std::uint64_t id, PairDecision decision) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("confirm_pairing {}", id));
  // Stored ahead of the checks, so tests can see the decision of a refused confirm as well.
  last_decision_ = decision;
  if (!status_ || status_->id != id) return std::unexpected(PairingError(Kind::no_session));
  // Taken only after the id matched, so a confirm for another session does not use up a queued
  // refusal. The state is left alone, and a later confirm can succeed.
  if (!confirm_refusals_.empty()) {
    auto e = std::move(confirm_refusals_.front());
    confirm_refusals_.pop_front();
    return std::unexpected(std::move(e));
  }
  // The device check also guards the reads through status_->device below.
  if (status_->state != SessionState::waiting_for_user || !status_->device)
    return std::unexpected(PairingError::wrong_state(status_->state));
  if (status_->is_move && !status_->device->is_computer())
    return std::unexpected(PairingError(Kind::move_needs_computer));
  PairConfirmed done;
  done.device = confirmed_device_;
  done.device_folder = decision.device_folder;
  // Only an existing person has an id to report. For a new person the field stays empty.
  if (decision.person) {
    if (const auto* existing =
            std::get_if<qor_net::pairing::PersonChoice::Existing>(&decision.person->what))
      done.person = existing->person;
  }
  status_->state = SessionState::done;
  status_->added = confirmed_device_;
  return done;
}

std::expected<void, PairingError> ScriptedPairingNode::reject_pairing(std::uint64_t id) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("reject_pairing {}", id));
  if (!status_ || status_->id != id) return std::unexpected(PairingError(Kind::no_session));
  // Rejecting is narrower than cancelling: it needs a session that waits for the user, while
  // cancel takes one in any live state.
  if (status_->state != SessionState::waiting_for_user)
    return std::unexpected(PairingError::wrong_state(status_->state));
  status_->state = SessionState::burned;
  return {};
}

std::expected<void, PairingError> ScriptedPairingNode::cancel_pairing(std::uint64_t id) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("cancel_pairing {}", id));
  if (!status_ || status_->id != id) return std::unexpected(PairingError(Kind::no_session));
  if (!live(status_->state)) return std::unexpected(PairingError::wrong_state(status_->state));
  status_->state = SessionState::cancelled;
  return {};
}

// Sets the state directly without checking the step from the old one, so a test can build any
// combination, even a code in an open session. The id, the expiry and the move flag are kept.
// Without a session it does nothing.
void ScriptedPairingNode::join(JoiningDevice device, std::uint16_t code, SessionState state) {
  std::lock_guard lock(mu_);
  if (!status_) return;
  status_->device = std::move(device);
  status_->code = qor_crypto::pairing::PairingCode(code);
  status_->state = state;
}

void ScriptedPairingNode::set_status(std::optional<PairingStatus> status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

// Replaces the queue instead of adding to it, so an empty list clears refusals that were not used.
void ScriptedPairingNode::refuse_opens(std::vector<PairingError> errors) {
  std::lock_guard lock(mu_);
  open_refusals_.assign(errors.begin(), errors.end());
}

void ScriptedPairingNode::refuse_confirms(std::vector<PairingError> errors) {
  std::lock_guard lock(mu_);
  confirm_refusals_.assign(errors.begin(), errors.end());
}

void ScriptedPairingNode::break_links(bool broken) {
  std::lock_guard lock(mu_);
  broken_links_ = broken;
}

void ScriptedPairingNode::on_open(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_open_ = std::move(f);
}

void ScriptedPairingNode::set_confirmed_device(qor_record::ids::DeviceId device) {
  std::lock_guard lock(mu_);
  confirmed_device_ = device;
}

// Returns a copy made under the lock, so the caller's list does not change when further calls are
// noted.
std::vector<std::string> ScriptedPairingNode::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<PairDecision> ScriptedPairingNode::last_decision() const {
  std::lock_guard lock(mu_);
  return last_decision_;
}

}  // namespace qor_state::devices
