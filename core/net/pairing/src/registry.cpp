/*
 * Keeps the Photo home's single pairing session and moves it between states as the user, the phone
 * and the clock act on it. Opening a session replaces the previous one and yields an offer that
 * can be turned into a QR link; the conversation with a device then reports what it reads through
 * phone_message. The user's side names a session by its id, while a conversation names itself by
 * its attempt number, so a late caller cannot change a newer session or attempt. The Pairings
 * methods take no lock themselves: the free functions hold it around them, and changes are
 * published to the status watchers before it is released.
 */
#include <chrono>
#include <limits>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/pairing/registry.hpp"

namespace qor_net::pairing {

namespace {

// Sends the abort to a waiting conversation; one that is gone is ignored.
void tell_abort(std::optional<DecisionTx> decider, AbortReason reason) {
  if (!decider) return;
  (void)decider->send(Decision{Decision::Abort{reason}});
}

}  // namespace

// Just the sending half of the channel is kept. Receivers are made later by watch, and until a
// session is published they see no status.
Pairings::Pairings()
    : status_tx(qor_async::watch::channel<std::optional<PairingStatus>>(std::nullopt).first) {}

// Expiry touches a session in the open state alone, so a device already in conversation is not cut
// off when the time runs out. If that conversation later fails, back_to_open compares the time
// again.
void Pairings::expire(MonoTime now) {
  if (!session || session->state != SessionState::open || now < session->expires_at) return;
  session->state = SessionState::expired;
  session->reason = AbortReason::expired;
  publish();
}

// Returns null when the session has moved on to another attempt: a conversation numbered 1 finds
// nothing once the session's attempt is 2. The pointer refers into the session itself, so it must
// not be kept after the lock is released.
HomeSession* Pairings::attempt(std::uint64_t n) {
  if (!session || session->attempt != n) return nullptr;
  return &*session;
}

// Frees the session for another device after a failed conversation. What the last device left
// behind is cleared, so its code and name do not linger in the status. A stale attempt, or a
// session no longer live, is left as it is.
void Pairings::back_to_open(std::uint64_t n, AbortReason reason, MonoTime now) {
  HomeSession* s = attempt(n);
  if (s == nullptr || !is_live(s->state)) return;
  // Reaching expires_at exactly counts as expired, the same boundary that expire uses.
  s->state = now >= s->expires_at ? SessionState::expired : SessionState::open;
  s->code.reset();
  s->device.reset();
  s->decider.reset();
  s->reason = reason;
  publish();
}

// Unlike back_to_open this keeps the code and the device, so the status still shows whom the ended
// session was with.
void Pairings::end(std::uint64_t n, SessionState state, AbortReason reason) {
  HomeSession* s = attempt(n);
  if (s == nullptr) return;
  s->state = state;
  s->decider.reset();
  s->reason = reason;
  publish();
}

std::optional<PairingStatus> Pairings::snapshot() const {
  if (!session) return std::nullopt;
  const HomeSession& s = *session;
  return PairingStatus{s.device, s.reason, s.id, s.expires_ms, s.code, s.added, s.is_move, s.state};
}

void Pairings::publish() { status_tx.send(snapshot()); }

// The secret is parsed from its text anew on each call, so the offer stays whole and can produce
// the link more than once.
std::expected<qor_crypto::qr::PairingLink, qor_crypto::qr::QrError> PairingOffer::link() const {
  using qor_crypto::qr::QrError;
  auto secret = qor_crypto::pairing::PairingSecret::parse_text(secret_text.view());
  if (!secret) return std::unexpected(QrError(QrError::Reason::bad_secret));
  std::vector<qor_crypto::qr::SocketAddress> addresses;
  addresses.reserve(addrs.size());
  for (const SocketAddr& a : addrs) {
    qor_crypto::qr::SocketAddress q;
    q.family = a.is_v4() ? qor_crypto::qr::SocketAddress::Family::v4
                         : qor_crypto::qr::SocketAddress::Family::v6;
    q.ip = a.ip;
    q.port = a.port;
    addresses.push_back(q);
  }
  return qor_crypto::qr::PairingLink{std::move(addresses), family,
                                     qor_crypto::ids::PublicKey::from_device_id(device),
                                     std::move(*secret), expires_ms};
}

std::expected<qor_crypto::SecretText, qor_crypto::qr::QrError> PairingOffer::link_text() const {
  auto l = link();
  if (!l) return std::unexpected(l.error());
  return l->to_link();
}

// Starts a new session on a device whose role is photo_home. The secret, its id and the expiry are
// worked out before the lock is taken, so a failure up to there leaves the current session
// untouched.
std::expected<PairingOffer, PairingError> open(const PairingCtx& ctx, std::vector<SocketAddr> addrs,
                                               bool is_move) {
  const DeviceId me = ctx.device();
  const auto role = ctx.record.read([&](const auto& r) { return family::member_role(r, me); });
  if (role != Role::photo_home)
    return std::unexpected(PairingError(PairingError::Kind::not_photo_home));

  auto secret = qor_crypto::pairing::PairingSecret::generate();
  if (!secret) return std::unexpected(PairingError::internal(secret.error().message()));
  // The session id and the text must be taken now, because the secret itself is moved into the
  // session below.
  const auto session_id = secret->session_id(ctx.family);
  qor_crypto::SecretText secret_text = secret->to_text();

  const MonoTime now = ctx.clock.monotonic();
  const std::uint64_t now_ms = ctx.clock.wall_ms();
  // Two forms of one deadline: expires_ms is wall time, for the link and the status, and is capped
  // at the maximum instead of wrapping. The session's expires_at is monotonic, so changing the
  // wall clock does not shift when the session runs out.
  const std::uint64_t expires_ms = now_ms > std::numeric_limits<std::uint64_t>::max() - kOfferMs
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now_ms + kOfferMs;

  Pairings& p = ctx.pairings;
  // Declared outside the locked block so that the old session is destroyed after the lock has been
  // released.
  std::optional<HomeSession> replaced;
  std::uint64_t id = 0;
  {
    auto lock = p.lock();
    // Dropping the decider lets go of the conversation that was waiting on the replaced session.
    // No abort decision is sent to it here, unlike in cancel.
    if (p.session && is_live(p.session->state)) p.session->decider.reset();
    id = p.next_id++;
    replaced = std::exchange(
        p.session,
        HomeSession{.id = id,
                    .secret = std::move(*secret),
                    .session_id = session_id,
                    .expires_at = now.saturating_add(std::chrono::milliseconds(kOfferMs)),
                    .expires_ms = expires_ms,
                    .is_move = is_move,
                    .state = SessionState::open,
                    .attempt = 0,
                    .code = std::nullopt,
                    .device = std::nullopt,
                    .decider = std::nullopt,
                    .reason = std::nullopt,
                    .added = std::nullopt});
    p.publish();
  }
  qor_applog::info(kTarget, "pairing session opened",
                   {qor_applog::num("session", id), qor_applog::flag("is_move", is_move)});
  return PairingOffer{std::move(addrs), std::move(secret_text), id, expires_ms, ctx.family, me};
}

StatusRx watch(const PairingCtx& ctx) {
  auto lock = ctx.pairings.lock();
  return ctx.pairings.status_tx.subscribe();
}

// Expiry is applied when someone asks: an open session past its time turns expired here, which
// also publishes the change to the watchers.
std::optional<PairingStatus> status(const PairingCtx& ctx) {
  Pairings& p = ctx.pairings;
  auto lock = p.lock();
  p.expire(ctx.clock.monotonic());
  return p.snapshot();
}

// Cancelling a session that has already finished succeeds and keeps its state and reason, so a
// repeated cancel does no harm. An id that is not the current session's gives no_session.
std::expected<void, PairingError> cancel(const PairingCtx& ctx, std::uint64_t id) {
  Pairings& p = ctx.pairings;
  auto lock = p.lock();
  if (!p.session || p.session->id != id) {
    return std::unexpected(PairingError(PairingError::Kind::no_session));
  }
  HomeSession& s = *p.session;
  if (is_live(s.state)) {
    // The decider is taken out of the session before the send, so it cannot be used for a second
    // decision.
    tell_abort(std::exchange(s.decider, std::nullopt), AbortReason::cancelled);
    s.state = SessionState::cancelled;
    s.reason = AbortReason::cancelled;
  }
  p.publish();
  return {};
}

// Stricter than cancel: it is allowed only while a device waits for the user, and the session ends
// burned, so another device cannot use the same code afterwards.
std::expected<void, PairingError> reject(const PairingCtx& ctx, std::uint64_t id) {
  Pairings& p = ctx.pairings;
  auto lock = p.lock();
  if (!p.session || p.session->id != id) {
    return std::unexpected(PairingError(PairingError::Kind::no_session));
  }
  HomeSession& s = *p.session;
  if (s.state != SessionState::waiting_for_user) {
    return std::unexpected(PairingError::wrong_state(s.state));
  }
  tell_abort(std::exchange(s.decider, std::nullopt), AbortReason::rejected_on_computer);
  s.state = SessionState::burned;
  s.reason = AbortReason::rejected_on_computer;
  p.publish();
  return {};
}

// Turns what was read from the phone during the wait into a session change and tells the
// conversation whether to go on. The attempt number makes a late message from an earlier
// conversation harmless.
PhoneAnswer phone_message(const PairingCtx& ctx, std::uint64_t attempt, const PhoneRead& read) {
  const MonoTime now = ctx.clock.monotonic();
  Pairings& p = ctx.pairings;
  auto lock = p.lock();
  if (read.read_failed) {
    HomeSession* s = p.attempt(attempt);
    // A decider still in place means the user's answer has not been taken up, so the failed read
    // ends the attempt. Once it has been taken, the answer is on its way and the caller must deal
    // with the broken read. With no matching attempt, back_to_open does nothing.
    if (s == nullptr || s->decider) {
      p.back_to_open(attempt, AbortReason::timeout, now);
      return PhoneAnswer::ended;
    }
    return PhoneAnswer::read_failed_after_answer;
  }
  if (!read.msg) {
    p.back_to_open(attempt, AbortReason::bad_message, now);
    return PhoneAnswer::unexpected;
  }
  if (const auto* abort = std::get_if<msg::PairAbort>(&read.msg->msg)) {
    const AbortReason reason = AbortReason::from_code(abort->reason.code());
    // Differing numbers mean the two sides may not be talking to each other, so the session is
    // burned. Other reasons reopen it for a new try with the same code, or expire it if its time
    // is up.
    if (reason == AbortReason::numbers_differ) {
      p.end(attempt, SessionState::burned, reason);
    } else {
      p.back_to_open(attempt, reason, now);
    }
    return PhoneAnswer::ended;
  }
  if (const auto* role = std::get_if<msg::PairRole>(&read.msg->msg)) {
    HomeSession* s = p.attempt(attempt);
    // A proposed role is recorded for computers and published for the user to see. From a phone,
    // or for an old attempt, it is ignored without ending the wait.
    if (s != nullptr && s->device && s->device->is_computer()) {
      s->device->proposed_role = role->role;
      p.publish();
    }
    return PhoneAnswer::keep_waiting;
  }
  p.back_to_open(attempt, AbortReason::bad_message, now);
  return PhoneAnswer::unexpected;
}

}  // namespace qor_net::pairing
