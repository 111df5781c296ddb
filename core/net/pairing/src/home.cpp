// The Photo home's pairing conversation. Every change of the pairing
// session is made under the registry's lock and published before the lock
// goes; the lock is never held across a send, a receive or a timer.

#include "qor/net/pairing/home.hpp"

#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "qor/applog/event.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/crypto/ids.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/pairing/talk.hpp"
#include "qor/net/pairing/welcome.hpp"
#include "qor/net/session/admission.hpp"
#include "qor/net/session/session.hpp"
#include "qor/record/family/state/keys.hpp"

namespace qor_net::pairing {

namespace asio = qor_async::asio;
using qor_crypto::pairing::HomePairing;
using ReaderItem = std::optional<std::expected<qor_cbor::Map, frame::FrameError>>;

namespace {

// One pairing connection past its first message.
struct Talk {
  // Shared ownership keeps the node context alive through the conversation, which may wait up to
  // kUserWait for a person.
  std::shared_ptr<node::NodeCtx> ctx;
  qor_quic::Connection conn;
  qor_quic::SendStream send;
  session::FrameRx rx;
  DeviceId peer{};

  qor_clock::SharedClock clock() const { return ctx->clock; }
  void close_quietly() { conn.close(0, ""); }
  // Moves send away, so this must be the last use of the stream; the callers return right after
  // it.
  asio::awaitable<void> abort_with(AbortReason reason) {
    co_await abort(conn, std::move(send), reason, ctx->clock);
  }
  // For callers that do not hold the registry's lock. wait_for_user, already inside it for its own
  // check, calls ctx->pairings directly.
  void back_to_open(std::uint64_t attempt, AbortReason reason) {
    const MonoTime now = ctx->clock->monotonic();
    auto lock = ctx->pairings.lock();
    ctx->pairings.back_to_open(attempt, reason, now);
  }
  void end(std::uint64_t attempt, SessionState state, AbortReason reason) {
    auto lock = ctx->pairings.lock();
    ctx->pairings.end(attempt, state, reason);
  }
};

// A branch of a race that has finished for good: it never ends.
template <class T>
asio::awaitable<T> never() {
  // The Notify is local, so nobody else can signal it. The throw below stands where a value of
  // type T would have to be returned.
  qor_async::Notify never_told;
  co_await never_told.notified();
  throw std::logic_error("a wait that never ends ended");
}

// The reader holds the stream and the stream the connection: a task that
// ends without a word must still close it.
struct CloseAtEnd {
  qor_quic::Connection conn;
  ~CloseAtEnd() { conn.close(0, ""); }
};

// ---- the first message ----

struct First {
  // send and rx stay empty when no stream was accepted. They are filled before recv_pair runs, so
  // a got of kind bad or message comes with both.
  std::optional<qor_quic::SendStream> send;
  std::optional<session::FrameRx> rx;
  PairRecv got;
};

// Waits twice, once for the stream and once for a message on it, each up to kFirstWait. A peer
// that opens its stream late can therefore take nearly twice kFirstWait in all.
asio::awaitable<First> first_message(qor_quic::Connection conn, qor_clock::SharedClock clock) {
  First out;
  auto stream = co_await qor_async::timeout(clock, kFirstWait, conn.accept_bi());
  if (!stream) {
    out.got = PairRecv::timed_out();
    co_return out;
  }
  if (!*stream) {
    out.got = PairRecv::closed();
    co_return out;
  }
  const auto ex = co_await asio::this_coro::executor;
  out.rx.emplace(session::spawn_reader(ex, std::move((*stream)->recv), clock));
  out.send.emplace(std::move((*stream)->send));
  out.got = co_await recv_pair(*out.rx, kFirstWait, clock);
  co_return out;
}

// Whether the first message is meant for this family's open code (a start)
// or for this family at all (a resume); only those are rate limited, so
// that strangers cannot use up the family's starts.
bool counts(Pairings& p, const FamilyId& family, const msg::PairMsg& m) {
  if (const auto* hello = std::get_if<msg::PairHello>(&m.msg)) {
    return hello->family == family && p.session &&
           qor_crypto::pairing::SessionId(hello->session) == p.session->session_id;
  }
  if (const auto* resume = std::get_if<msg::PairResume>(&m.msg)) return resume->family == family;
  return false;
}

// ---- the user's decision ----

// Whether PairDone came within the step's time after a welcome. A role the
// joining computer chose while this side's person was confirming crosses the
// welcome on the wire: it comes before PairDone and is passed over. Closing
// on it would drop the welcome, still unsent, with the connection, and the
// join would fail though the member is written.
asio::awaitable<bool> done_after_welcome(Talk& t) {
  // The deadline is fixed once, and each read gets only what is left of it. A PairRole that
  // arrives two seconds in leaves kStepWait minus two seconds, so repeated roles cannot stretch
  // the wait.
  const MonoTime until = t.clock()->monotonic().saturating_add(kStepWait);
  PairRecv got;
  do {
    got = co_await recv_pair(t.rx, until.saturating_since(t.clock()->monotonic()), t.clock());
  } while (got.kind == PairRecv::Kind::message &&
           std::holds_alternative<msg::PairRole>(got.msg->msg));
  const bool done =
      got.kind == PairRecv::Kind::message && std::holds_alternative<msg::PairDone>(got.msg->msg);
  co_return done;
}

// Sends the welcome and then waits for PairDone. A failure at either point changes nothing in the
// session or the record: the device can come back with PairResume and get a welcome built anew.
asio::awaitable<void> deliver_welcome(Talk& t, std::uint64_t kind, msg::PairWelcome welcome) {
  const msg::PairMsg out{std::move(welcome)};
  if (auto sent = co_await send_pair(t.send, out); !sent) {
    qor_applog::info(kTarget, "PairWelcome not delivered; the phone can resume");
    co_return;
  }
  session::note_incoming_phone(*t.ctx, session::connection_addr(t.conn), t.peer, kind,
                               t.ctx->clock->wall_ms());
  if (co_await done_after_welcome(t)) {
    co_await session::finish_and_close(t.conn, std::move(t.send), 0, t.clock());
    co_return;
  }
  qor_applog::info(kTarget, "no PairDone; the phone can resume");
  t.close_quietly();
}

// What one read from the joining device means while the code is shown.
PhoneRead phone_read(ReaderItem item) {
  // The outer optional is empty when the reader has ended, and the inner value holds a frame
  // error. Both mean that the stream gives no more, unlike a frame that arrived whole but does not
  // decode, which is reported apart as undecodable.
  if (!item || !*item) return PhoneRead::failed();
  auto decoded = msg::PairMsg::decode(**item);
  if (!decoded) {
    qor_applog::info(kTarget, "pairing message refused",
                     {qor_applog::text("error", decoded.error().message())});
    return PhoneRead::undecodable();
  }
  return PhoneRead::message(std::move(*decoded));
}

// Races four things until one settles the attempt: the user's decision, a regular silence check, a
// message from the device, and the overall time limit. The decision and the two time checks can
// meet, so a time check ends the attempt only if, under the lock, the session still holds its
// decider.
asio::awaitable<void> wait_for_user(Talk& t, std::uint64_t attempt, DecisionRx decision,
                                    std::uint64_t kind) {
  const auto clock = t.clock();
  const MonoTime start = clock->monotonic();
  const MonoTime give_up = start.saturating_add(kUserWait);
  MonoTime next_tick = start.saturating_add(kSilenceTick);
  MonoTime last_activity = start;
  // The starting point for the silence check, which compares this count with the connection's
  // count at each tick.
  std::uint64_t received = t.conn.stats().datagrams_received;
  bool reading = true;
  bool timing = true;
  const PairingCtx pc = node::pairing_ctx(*t.ctx);

  for (;;) {
    // A branch that is switched off is replaced by never() and not left out, so select keeps four
    // positions and the case numbers below stay right.
    auto device_branch = reading ? t.rx.recv() : never<ReaderItem>();
    auto timer_branch = timing ? qor_async::sleep_until(clock, give_up) : never<void>();
    auto r = co_await qor_async::select(decision.recv(), qor_async::sleep_until(clock, next_tick),
                                        std::move(device_branch), std::move(timer_branch));
    switch (r.index()) {
      case 0: {
        auto d = std::get<0>(std::move(r));
        // No value means that the sending half went away without a decision, so the device is told
        // the pairing was cancelled.
        if (!d) {
          co_await t.abort_with(AbortReason::cancelled);
          co_return;
        }
        if (auto* no = std::get_if<Decision::Abort>(&d->what)) {
          co_await t.abort_with(no->reason);
          co_return;
        }
        auto& yes = std::get<Decision::Welcome>(d->what);
        if (!yes.welcome) {
          co_await t.abort_with(AbortReason::cancelled);
          co_return;
        }
        co_await deliver_welcome(t, kind, std::move(*yes.welcome));
        co_return;
      }
      case 1: {
        const MonoTime now = clock->monotonic();
        // Only this branch moves next_tick on, so a device that keeps sending messages does not
        // put off the check.
        next_tick = now.saturating_add(kSilenceTick);
        const std::uint64_t count = t.conn.stats().datagrams_received;
        // Counts datagrams, not pairing messages, so a phone with nothing to say is still present
        // while its connection sends packets. Activity is dated to the tick that notices it: if
        // the last packet comes just after tick 1, tick 2 sees the change and the silence is
        // measured from tick 2.
        if (count != received) {
          received = count;
          last_activity = now;
          break;
        }
        if (now.saturating_since(last_activity) < kSilenceWait) break;
        bool gone = false;
        {
          auto lock = t.ctx->pairings.lock();
          const HomeSession* s = t.ctx->pairings.attempt(attempt);
          // A decider still in place means that nobody has decided. Without it the decision is on
          // its way or the attempt is over, so the loop goes on and decision.recv() brings the
          // outcome.
          if (s != nullptr && s->decider) {
            t.ctx->pairings.back_to_open(attempt, AbortReason::timeout, now);
            gone = true;
          }
        }
        if (!gone) break;
        qor_applog::info(kTarget,
                         "the phone stopped answering while the code was shown; the code is open "
                         "again");
        t.close_quietly();
        co_return;
      }
      case 2: {
        switch (phone_message(pc, attempt, phone_read(std::get<2>(std::move(r))))) {
          case PhoneAnswer::keep_waiting: break;
          case PhoneAnswer::ended: co_return;
          // The decision has been given and must still come through this loop, so only the failed
          // stream leaves the race.
          case PhoneAnswer::read_failed_after_answer: reading = false; break;
          case PhoneAnswer::unexpected: co_await t.abort_with(AbortReason::bad_message); co_return;
        }
        break;
      }
      default: {
        bool expired = false;
        {
          auto lock = t.ctx->pairings.lock();
          const HomeSession* s = t.ctx->pairings.attempt(attempt);
          // The same test as for silence, but here the session ends as expired, while silence
          // opens the code again for another try.
          if (s != nullptr && s->decider) {
            t.ctx->pairings.end(attempt, SessionState::expired, AbortReason::timeout);
            expired = true;
          }
        }
        if (!expired) {
          // give_up has passed, so its sleep would be ready at once in every round and the loop
          // would spin. The branch is switched off and the decision already made is awaited.
          timing = false;
          break;
        }
        co_await t.abort_with(AbortReason::timeout);
        co_return;
      }
    }
  }
}

// ---- a new attempt ----

// The first stage's verdict on a PairHello.
struct Verdict {
  // A default Verdict is quiet, so "return {}" in decide_hello closes the connection without
  // giving a reason. home is set only for start.
  enum class Kind : std::uint8_t { quiet, abort, start } kind = Kind::quiet;
  AbortReason reason = AbortReason::bad_message;
  std::optional<HomePairing> home;
  std::uint64_t attempt = 0;
};

// Decides under one hold of the lock whether this hello gets the session. Checking for open and
// setting running cannot be split: of two hellos arriving together, the first starts and the
// second is told busy.
Verdict decide_hello(node::NodeCtx& ctx, const DeviceId& peer, const msg::PairHello& hello) {
  using K = Verdict::Kind;
  const MonoTime now = ctx.clock->monotonic();
  Pairings& p = ctx.pairings;
  auto lock = p.lock();
  // Comes before the state is read, so that the switch below judges the session as it stands at
  // this moment.
  p.expire(now);
  if (!p.session) return {};
  HomeSession& s = *p.session;
  switch (s.state) {
    case SessionState::expired: return {K::abort, AbortReason::expired, {}, 0};
    case SessionState::burned:
    case SessionState::done: return {K::abort, AbortReason::used, {}, 0};
    case SessionState::cancelled: return {};
    case SessionState::running:
    case SessionState::waiting_for_user: return {K::abort, AbortReason::busy, {}, 0};
    case SessionState::open: break;
  }
  // Version, family and session id are looked at only while the session is open. In the other
  // states the answer depends on the state alone, whatever the hello contains.
  if (hello.version != 1) return {K::abort, AbortReason::bad_message, {}, 0};
  if (hello.family != ctx.family ||
      !(qor_crypto::pairing::SessionId(hello.session) == s.session_id)) {
    return {K::abort, AbortReason::unknown_session, {}, 0};
  }
  // Binds the exchange to both device ids as well as to the secret and the family. A failure here
  // leaves the session open and uses up no attempt number.
  auto answered =
      HomePairing::respond(s.secret, ctx.family, qor_crypto::ids::PublicKey::from_device_id(peer),
                           qor_crypto::ids::PublicKey::from_device_id(ctx.device), hello.spake);
  if (!answered) {
    using E = qor_crypto::pairing::PairingError::Kind;
    switch (answered.error().kind()) {
      case E::point_not_valid:
      case E::identity:
      case E::confirmation: return {K::abort, AbortReason::bad_message, {}, 0};
      default: return {};
    }
  }
  s.state = SessionState::running;
  // The number ties later calls to this attempt. After an await, pairings.attempt(attempt) can
  // come back null, which tells the conversation that the session is no longer its own.
  s.attempt = p.next_attempt++;
  p.publish();
  return {K::start, AbortReason::bad_message, std::move(*answered), s.attempt};
}

bool clock_close(std::uint64_t ours, std::uint64_t theirs) {
  // The smaller is taken from the larger because the values are unsigned: 5 and 8 give 3 in either
  // order, while 5 - 8 would wrap to a huge number. A difference of exactly kClockOkMs still
  // counts as close.
  const std::uint64_t d = ours > theirs ? ours - theirs : theirs - ours;
  return d <= kClockOkMs;
}

// Takes one attempt from PairHello to the user's decision. Once decide_hello has returned start,
// the session is running and other hellos are told busy, so each failure before the decision must
// put it back to open or end it before returning.
asio::awaitable<void> home_start(Talk t, msg::PairHello hello) {
  Verdict v = decide_hello(*t.ctx, t.peer, hello);
  if (v.kind == Verdict::Kind::quiet) {
    t.close_quietly();
    co_return;
  }
  if (v.kind == Verdict::Kind::abort) {
    co_await t.abort_with(v.reason);
    co_return;
  }
  const std::uint64_t attempt = v.attempt;
  qor_applog::info(kTarget, "pairing started", {qor_applog::text("peer", t.peer.short_text())});
  msg::PairAnswer answer;
  answer.spake = v.home->share();
  answer.confirmation = v.home->confirmation();
  const msg::PairMsg answer_msg{answer};
  if (auto sent = co_await send_pair(t.send, answer_msg); !sent) {
    t.back_to_open(attempt, AbortReason::timeout);
    co_return;
  }

  auto got = co_await recv_pair(t.rx, kStepWait, t.clock());
  switch (got.kind) {
    case PairRecv::Kind::closed: t.back_to_open(attempt, AbortReason::timeout); co_return;
    case PairRecv::Kind::timed_out:
      // The session is released before the abort is sent, so another device need not wait for this
      // send to finish.
      t.back_to_open(attempt, AbortReason::timeout);
      co_await t.abort_with(AbortReason::timeout);
      co_return;
    case PairRecv::Kind::bad: break;
    case PairRecv::Kind::message:
      if (const auto* gave_up = std::get_if<msg::PairAbort>(&got.msg->msg)) {
        // A device that found the proof wrong has used up the code, so the session is burned. With
        // other reasons the same code stays usable.
        if (gave_up->reason == AbortReason::confirmation_failed) {
          t.end(attempt, SessionState::burned, gave_up->reason);
        } else {
          t.back_to_open(attempt, gave_up->reason);
        }
        co_return;
      }
      break;
  }
  // got.msg is empty for the kind bad, so an undecodable message and a message of the wrong type
  // both end in the bad_message branch below.
  const auto* join = got.msg ? std::get_if<msg::PairJoin>(&got.msg->msg) : nullptr;
  if (join == nullptr) {
    t.back_to_open(attempt, AbortReason::bad_message);
    co_await t.abort_with(AbortReason::bad_message);
    co_return;
  }
  // Gives the code only if the device's confirmation fits. One wrong proof burns the session, so
  // the code cannot be tried again and later hellos are answered with used.
  auto code = v.home->finish(join->confirmation);
  if (!code) {
    t.end(attempt, SessionState::burned, AbortReason::confirmation_failed);
    co_await t.abort_with(AbortReason::confirmation_failed);
    co_return;
  }
  // Checked after the proof: the sender is known to hold the secret, so a kind out of range opens
  // the session again and does not burn it.
  if (join->kind != 1 && join->kind != 2) {
    t.back_to_open(attempt, AbortReason::bad_message);
    co_await t.abort_with(AbortReason::bad_message);
    co_return;
  }

  JoiningDevice dev;
  dev.device = t.peer;
  dev.box_key = join->box_key;
  dev.kind = join->kind;
  dev.platform = join->platform;
  dev.device_name = join->device_name;
  dev.model = join->model;
  dev.owner = wire_name(join->owner);
  dev.make = wire_name(join->maker);
  dev.suggested_folder = suggested_device_folder(dev.model, dev.device_name);
  dev.free_bytes = join->free_bytes;
  dev.no_big_files = join->no_big_files;
  // Without a clock in PairJoin, clock_ok keeps the value JoiningDevice gives it.
  if (join->clock_ms) dev.clock_ok = clock_close(t.ctx->clock->wall_ms(), *join->clock_ms);

  msg::PairWaiting waiting;
  t.ctx->record.read([&](const FamilyRecord& r) {
    const auto* slot = r.state().slot(qor_record::state::keys::device(t.ctx->device, "name"));
    // home_name keeps its initial value when this device has no name slot or the slot does not
    // hold text.
    if (slot != nullptr && slot->value.as_text() != nullptr)
      waiting.home_name = *slot->value.as_text();
    waiting.family_name = r.state().family_name().value_or("");
  });
  if (dev.is_computer()) waiting.library_bytes = t.ctx->library_bytes();

  // The decider goes into the session for whoever answers for the user; this conversation keeps
  // the receiving half.
  auto [decider, decision] = qor_async::oneshot::channel<Decision>();
  bool shown = false;
  {
    auto lock = t.ctx->pairings.lock();
    HomeSession* s = t.ctx->pairings.attempt(attempt);
    // The session may have been cancelled or replaced during the awaits above, so it is looked up
    // again. State, code, device and decider change under one lock before publish(), so no reader
    // sees the code without a way to answer it.
    if (s != nullptr && s->state == SessionState::running) {
      s->state = SessionState::waiting_for_user;
      s->code = *code;
      s->device = dev;
      s->decider.emplace(std::move(decider));
      t.ctx->pairings.publish();
      shown = true;
    }
  }
  if (!shown) {
    co_await t.abort_with(AbortReason::cancelled);
    co_return;
  }
  const msg::PairMsg waiting_msg{std::move(waiting)};
  // Sent after the lock is gone. If it fails, the code is already on show, and back_to_open
  // withdraws the attempt.
  if (auto sent = co_await send_pair(t.send, waiting_msg); !sent) {
    t.back_to_open(attempt, AbortReason::timeout);
    co_return;
  }
  co_await wait_for_user(t, attempt, std::move(decision), dev.kind);
}

// ---- a resume ----

asio::awaitable<void> home_resume(Talk t, msg::PairResume resume) {
  // Membership is judged by the connection's peer id, not by anything the message claims. The
  // pairing session is not consulted, so a member can resume after the code has been used or has
  // expired.
  const bool member =
      resume.family == t.ctx->family &&
      t.ctx->record.read([&](const FamilyRecord& r) { return r.state().is_member(t.peer); });
  if (!member) {
    co_await t.abort_with(AbortReason::not_member);
    co_return;
  }
  const auto person =
      t.ctx->record.read([&](const FamilyRecord& r) { return r.state().device_person(t.peer); });
  // Built from the present record, not kept from the first try.
  auto welcome = build_welcome(node::pairing_ctx(*t.ctx), t.peer, person);
  if (!welcome) {
    qor_applog::info(kTarget, "PairWelcome for a resume could not be built",
                     {qor_applog::text("error", welcome.error().message())});
    co_await t.abort_with(AbortReason::not_member);
    co_return;
  }
  const msg::PairMsg welcome_msg{std::move(*welcome)};
  if (auto sent = co_await send_pair(t.send, welcome_msg); !sent) co_return;
  if (co_await done_after_welcome(t)) {
    co_await session::finish_and_close(t.conn, std::move(t.send), 0, t.clock());
  } else {
    t.close_quietly();
  }
  qor_applog::info(kTarget, "pairing resumed", {qor_applog::text("peer", t.peer.short_text())});
}

}  // namespace

// Handles one incoming pairing connection: checks this device's role, waits for the first message
// in a limited slot, applies the rate limit, then hands over to home_start or home_resume.
asio::awaitable<void> handle_connection(std::shared_ptr<node::NodeCtx> ctx,
                                        qor_quic::Connection conn) {
  const DeviceId me = ctx->device;
  const auto role =
      ctx->record.read([&](const FamilyRecord& r) { return family::member_role(r, me); });
  if (role != Role::photo_home) {
    conn.close(0, "");
    co_return;
  }

  const CloseAtEnd closer{conn};
  std::optional<First> first;
  {
    // Held only while the first message is awaited.
    const limits::Slot slot = ctx->pairings.handshakes->enter();
    // Eviction can end the connection only while the first message is awaited. The slot goes at
    // the closing brace, so a long wait for the user does not occupy one.
    auto evicted = slot.evicted();
    auto raced = co_await qor_async::select(first_message(conn, ctx->clock), std::move(evicted));
    if (raced.index() == 1) {
      conn.close(0, "");
      co_return;
    }
    first.emplace(std::get<0>(std::move(raced)));
  }

  if (first->got.kind == PairRecv::Kind::message) {
    bool limited = false;
    {
      auto lock = ctx->pairings.lock();
      if (counts(ctx->pairings, ctx->family, *first->got.msg)) {
        const MonoTime now = ctx->clock->monotonic();
        auto& last = ctx->pairings.last_start;
        // A refused start does not move last. With starts at 0, 0.5 and 1 second, the second is
        // refused and the third passes, because it is measured from 0.
        if (last && now.saturating_since(*last) < std::chrono::seconds(1)) {
          limited = true;
        } else {
          last = now;
        }
      }
    }
    if (limited) {
      conn.close(0, "");
      co_return;
    }
  }

  switch (first->got.kind) {
    case PairRecv::Kind::closed:
    case PairRecv::Kind::timed_out: conn.close(0, ""); co_return;
    case PairRecv::Kind::bad: break;
    case PairRecv::Kind::message: {
      // Takes the stream halves out of first. They are present because a message can only have
      // come through them.
      Talk t{ctx, conn, std::move(*first->send), std::move(*first->rx), conn.peer()};
      if (auto* hello = std::get_if<msg::PairHello>(&first->got.msg->msg)) {
        co_await home_start(std::move(t), std::move(*hello));
        co_return;
      }
      if (auto* resume = std::get_if<msg::PairResume>(&first->got.msg->msg)) {
        co_await home_resume(std::move(t), *resume);
        co_return;
      }
      co_await t.abort_with(AbortReason::bad_message);
      co_return;
    }
  }
  // Only the kind bad gets here. It comes from recv_pair, so first->send has been set.
  co_await abort(conn, std::move(*first->send), AbortReason::bad_message, ctx->clock);
}

}  // namespace qor_net::pairing
