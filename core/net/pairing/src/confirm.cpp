// The user's confirmation: the decider is taken out of the session so that
// no second confirmation runs at once, the record is written and the welcome
// built without the registry's lock, and the decider goes back on a refusal
// so that the user can choose again.

#include <utility>

#include "qor/applog/event.hpp"
#include "qor/net/pairing/welcome.hpp"

namespace qor_net::pairing {

namespace {

using Kind = PairingError::Kind;

struct Confirmed {
  PairConfirmed result;
  msg::PairWelcome welcome;
};

std::expected<Confirmed, PairingError> finish_welcome(const PairingCtx& ctx,
                                                      PairConfirmed confirmed) {
  if (ctx.after_append) {
    if (auto hook = ctx.after_append(); !hook) {
      return std::unexpected(PairingError::internal(hook.error()));
    }
  }
  auto welcome = build_welcome(ctx, confirmed.device, confirmed.person);
  if (!welcome) return std::unexpected(welcome.error());
  return Confirmed{std::move(confirmed), std::move(*welcome)};
}

std::expected<Confirmed, PairingError> write_and_welcome(const PairingCtx& ctx,
                                                         const JoiningDevice& dev,
                                                         const PairDecision& decision,
                                                         bool is_move) {
  const std::uint64_t now_ms = ctx.clock.wall_ms();
  if (dev.is_computer()) {
    Role role = Role::photo_home;
    if (!is_move) {
      if (!decision.role) return std::unexpected(PairingError(Kind::role_required));
      role = *decision.role;
      if (role != Role::photo_home && role != Role::mirror && role != Role::viewer) {
        return std::unexpected(PairingError(Kind::bad_role));
      }
    }
    auto items = ctx.record.read(
        [&](const FamilyRecord& r) { return write_computer(r, dev, role, now_ms, ctx); });
    if (!items) return std::unexpected(items.error());
    auto entries = append_for_pairing(ctx, dev, std::move(*items));
    if (!entries) return std::unexpected(entries.error());
    return finish_welcome(ctx, PairConfirmed{std::move(*entries), std::nullopt, dev.device,
                                             std::nullopt, std::nullopt});
  }

  if (is_move) return std::unexpected(PairingError(Kind::move_needs_computer));
  auto plan = ctx.record.read(
      [&](const FamilyRecord& r) { return write_member(r, dev, decision, now_ms, ctx); });
  if (!plan) return std::unexpected(plan.error());
  auto entries = append_for_pairing(ctx, dev, std::move(plan->entries));
  if (!entries) return std::unexpected(entries.error());
  return finish_welcome(ctx, PairConfirmed{std::move(*entries), std::move(plan->device_folder),
                                           dev.device, plan->person, plan->removed});
}

}  // namespace

std::expected<PairConfirmed, PairingError> confirm(const PairingCtx& ctx, std::uint64_t id,
                                                   PairDecision decision) {
  Pairings& p = ctx.pairings;
  std::optional<DecisionTx> decider;
  std::optional<JoiningDevice> device;
  std::uint64_t attempt = 0;
  bool is_move = false;
  {
    auto lock = p.lock();
    if (!p.session || p.session->id != id) {
      return std::unexpected(PairingError(Kind::no_session));
    }
    HomeSession& s = *p.session;
    if (s.state != SessionState::waiting_for_user) {
      return std::unexpected(PairingError::wrong_state(s.state));
    }
    decider = std::exchange(s.decider, std::nullopt);
    // Another confirmation of this attempt holds it.
    if (!decider) return std::unexpected(PairingError::wrong_state(SessionState::waiting_for_user));
    device = s.device;
    attempt = s.attempt;
    is_move = s.is_move;
  }
  if (!device) return std::unexpected(PairingError::wrong_state(SessionState::waiting_for_user));

  auto done = write_and_welcome(ctx, *device, decision, is_move);

  auto lock = p.lock();
  if (!done) {
    HomeSession* s = p.attempt(attempt);
    if (s != nullptr && s->state == SessionState::waiting_for_user) {
      s->decider = std::move(decider);
    }
    return std::unexpected(done.error());
  }
  (void)decider->send(
      Decision{Decision::Welcome{std::make_unique<msg::PairWelcome>(std::move(done->welcome))}});
  if (HomeSession* s = p.attempt(attempt)) {
    s->state = SessionState::done;
    s->added = device->device;
    s->decider.reset();
  }
  p.publish();
  qor_applog::info(
      kTarget, "device added",
      {qor_applog::num("session", id), qor_applog::text("device", device->device.short_text())});
  return std::move(done->result);
}

}  // namespace qor_net::pairing
