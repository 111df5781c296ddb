// The joining side's conversation. Every failure ends the join with one
// JoinError; after the connection exists, a failure of this side's own
// making sends PairAbort first.

#include "qor/net/pairing/join.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "qor/async/notify.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/crypto/ids.hpp"
#include "qor/crypto/pairing/pairing.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/pairing/talk.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/session/session.hpp"
#include "qor/text/utf8.hpp"

namespace qor_net::pairing {

namespace asio = qor_async::asio;
using qor_crypto::pairing::PhonePairing;
using Dialled = std::expected<qor_quic::Connection, JoinError>;

namespace {

constexpr std::string_view kClosedText = "the computer closed the connection";

template <class T>
asio::awaitable<T> never_ends() {
  qor_async::Notify never_told;
  // Stands in for a select branch that is switched off. The Notify is local, so nothing can wake
  // this wait; it ends when select drops it.
  co_await never_told.notified();
  throw std::logic_error("a wait that never ends ended");
}

void emit(qor_async::mpsc::Sender<JoinEvent>& events, JoinEvent e) {
  (void)events.try_send(std::move(e));  // a caller that stopped listening
}

// Keeps the order of first appearance: A and B from the link followed by B and C from elsewhere
// give A, B, C.
void add_new(std::vector<addrbook::SocketAddr>& list, const addrbook::SocketAddr& a) {
  if (std::ranges::find(list, a) == list.end()) list.push_back(a);
}

struct ClosedOnLeaving {
  qor_quic::Connection conn;
  ~ClosedOnLeaving() { conn.close(0, ""); }
};

// The conversation once connected.
struct Joining {
  qor_quic::Connection conn;
  qor_quic::SendStream send;
  session::FrameRx rx;
  qor_clock::SharedClock clock;

  // Moves send away, so it can be called once and nothing can be sent afterwards. The JoinError it
  // returns is the join's result for most callers.
  asio::awaitable<JoinError> give_up(AbortReason reason) {
    co_return co_await phone_abort(conn, std::move(send), reason, clock);
  }
};

// Steps 6 and 9: the one answer a step expects, or the join's end.
template <class M>
asio::awaitable<std::expected<M, JoinError>> expect(Joining& j) {
  auto got = co_await recv_pair(j.rx, kAnswerWait, j.clock);
  switch (got.kind) {
    case PairRecv::Kind::closed:
      co_return std::unexpected(JoinError::not_answered(std::string(kClosedText)));
    case PairRecv::Kind::timed_out: {
      JoinError e = co_await j.give_up(AbortReason::timeout);
      co_return std::unexpected(std::move(e));
    }
    case PairRecv::Kind::bad: break;
    case PairRecv::Kind::message:
      if (const auto* ended = std::get_if<msg::PairAbort>(&got.msg->msg)) {
        co_return std::unexpected(JoinError::ended(ended->reason));
      }
      if (auto* m = std::get_if<M>(&got.msg->msg)) co_return std::move(*m);
      break;
  }
  {
    JoinError e = co_await j.give_up(AbortReason::bad_message);
    co_return std::unexpected(std::move(e));
  }
}

// The first characters of the name that fit the Photo home's limit.
std::string cut_name(const std::string& name) {
  return std::string(qor_text::first_scalars(name, kWireNameChars));
}

}  // namespace

// Converts the link's addresses to the address book's type, dropping duplicates and keeping their
// order.
std::vector<addrbook::SocketAddr> link_addrs(const qor_crypto::qr::PairingLink& link) {
  std::vector<addrbook::SocketAddr> out;
  for (const auto& a : link.addresses) {
    addrbook::SocketAddr s;
    s.family = a.family == qor_crypto::qr::SocketAddress::Family::v4
                   ? addrbook::SocketAddr::Family::v4
                   : addrbook::SocketAddr::Family::v6;
    s.ip = a.ip;
    s.port = a.port;
    add_new(out, s);
  }
  return out;
}

asio::awaitable<Dialled> dial_home(qor_quic::Endpoint endpoint, qor_clock::SharedClock clock,
                                   DeviceId home, std::vector<addrbook::SocketAddr> candidates) {
  auto got =
      co_await session::connect_via(std::move(endpoint), std::move(clock), std::move(candidates),
                                    std::nullopt, home, codes::Alpn::pair);
  // Every dial error becomes not_answered with the dial's own text, so callers handle one error
  // type.
  if (!got) co_return std::unexpected(JoinError::not_answered(got.error().message()));
  co_return std::move(*got);
}

namespace {

// One dial of the task set. It first lets the spawn return: a dial that
// fails at once (no address) would otherwise end inside the set's spawn,
// which holds the set's lock that the end of a task takes too.
asio::awaitable<Dialled> set_dial(qor_quic::Endpoint endpoint, qor_clock::SharedClock clock,
                                  DeviceId home, std::vector<addrbook::SocketAddr> candidates) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await dial_home(std::move(endpoint), std::move(clock), home, std::move(candidates));
}

}  // namespace

// Dials at once, then asks source for addresses on every tick while earlier dials go on. The first
// connection wins. It gives up only when no dial is running and no new address has turned up for
// kIdleLimit.
asio::awaitable<Dialled> dial_home_late(qor_quic::Endpoint endpoint, qor_clock::SharedClock clock,
                                        DeviceId home, std::vector<addrbook::SocketAddr> candidates,
                                        AddressSource source) {
  const auto ex = co_await asio::this_coro::executor;
  // Dropping the set at the end stops every dial still running.
  qor_async::TaskSet<Dialled> dials(ex);
  dials.spawn(set_dial(endpoint, clock, home, candidates));
  JoinError last = JoinError::not_answered("no address");
  std::chrono::milliseconds idle{0};
  // The tick is moved on only after it has passed. Dials that end in between go back to the top of
  // the loop and do not delay the next look at source.
  qor_clock::MonoTime next = clock->monotonic().saturating_add(kSourceTick);
  for (;;) {
    if (dials.size() > 0) {
      auto r = co_await qor_async::select(dials.join_next(), qor_async::sleep_until(clock, next));
      if (r.index() == 0) {
        auto one = std::get<0>(std::move(r));
        // The result has three layers: empty when the set had no task to join, an error when the
        // task itself failed, and inside that the dial's own result. last keeps the latest failure
        // for the final error.
        if (!one) continue;
        if (!*one) {
          last = JoinError::failed(one->error().message());
        } else if (**one) {
          co_return std::move(**one);
        } else {
          last = (**one).error();
        }
        continue;
      }
    } else {
      co_await qor_async::sleep_until(clock, next);
    }
    next = clock->monotonic().saturating_add(kSourceTick);
    bool added = false;
    if (source) {
      for (const auto& a : source()) {
        // candidates holds every address known so far, so an address that source reports again on
        // each tick starts no further dial.
        if (std::ranges::find(candidates, a) != candidates.end()) continue;
        candidates.push_back(a);
        added = true;
      }
    }
    if (added) {
      // The new dial gets the whole list, so the older addresses are tried again together with the
      // new one.
      dials.spawn(set_dial(endpoint, clock, home, candidates));
      idle = std::chrono::milliseconds(0);
    } else if (dials.size() == 0) {
      // Grows only on ticks with no dial running and nothing new; a new address sets it back to
      // zero. Dials still under way therefore do not use up the idle time.
      idle += kSourceTick;
      if (idle >= kIdleLimit) co_return std::unexpected(std::move(last));
    }
  }
}

// Runs the whole join in numbered steps that match the home's side: PairHello, PairAnswer,
// PairJoin, PairWaiting, PairWelcome, PairDone. Progress goes out through in.events, and the
// result or the single JoinError is returned.
asio::awaitable<std::expected<Joined, JoinError>> join_full(JoinInputs in) {
  const auto ex = co_await asio::this_coro::executor;
  const auto& link = in.link;
  const DeviceId home = link.device.device_id();
  const std::vector<addrbook::SocketAddr> from_link = link_addrs(link);

  // 1. The candidates.
  std::vector<addrbook::SocketAddr> candidates = from_link;
  for (const auto& a : in.more_addrs) {
    // Empty entries are skipped, and the link's own addresses stay in front.
    if (a) add_new(candidates, *a);
  }
  emit(in.events, JoinEvent{JoinEvent::Dialling{}});

  // 2. The dial.
  Dialled dialled = std::unexpected(JoinError::not_answered("no address"));
  if (in.source) {
    dialled =
        co_await dial_home_late(in.endpoint, in.clock, home, std::move(candidates), in.source);
  } else {
    dialled = co_await dial_home(in.endpoint, in.clock, home, std::move(candidates));
  }
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  qor_quic::Connection conn = std::move(*dialled);
  // The reader holds the stream and the stream the connection: every way
  // out closes it (after an orderly end this does nothing).
  const ClosedOnLeaving closer{conn};

  // 3. The stream.
  auto opened = co_await conn.open_bi();
  if (!opened) co_return std::unexpected(JoinError::not_answered(opened.error().message()));
  Joining j{conn, std::move(opened->send),
            session::spawn_reader(ex, std::move(opened->recv), in.clock), in.clock};

  // 4, 5. The start of the exchange and PairHello.
  auto started = PhonePairing::start(
      link.secret, link.family, qor_crypto::ids::PublicKey::from_device_id(in.me), link.device);
  if (!started) co_return std::unexpected(JoinError::failed(started.error().message()));
  msg::PairHello hello;
  hello.version = 1;
  hello.family = link.family;
  // Derived from the link's secret and family. The home compares it with its open session, both
  // for the rate limit and before it starts an attempt.
  hello.session = link.secret.session_id(link.family).bytes();
  hello.spake = started->share();
  const msg::PairMsg hello_msg{hello};
  if (auto sent = co_await send_pair(j.send, hello_msg); !sent) {
    co_return std::unexpected(JoinError::not_answered(sent.error().message()));
  }

  // 6, 7. PairAnswer and the check of the Photo home's proof.
  auto answer = co_await expect<msg::PairAnswer>(j);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Consumes started, so the exchange cannot be finished a second time with another answer.
  auto finished = std::move(*started).finish(answer->spake, answer->confirmation);
  if (!finished) {
    // The reason decides what becomes of the code: the home burns its session on
    // confirmation_failed but opens it again on bad_message.
    const bool mismatch =
        finished.error().kind() == qor_crypto::pairing::PairingError::Kind::confirmation;
    co_return std::unexpected(
        co_await j.give_up(mismatch ? AbortReason::confirmation_failed : AbortReason::bad_message));
  }
  // Both sides compute the code themselves; it is never sent. It is held back until PairWaiting
  // says that the home is showing its own.
  const std::uint16_t code = finished->code.value();

  // 8. PairJoin.
  msg::PairJoin join;
  join.confirmation = finished->confirmation;
  join.box_key = in.box_key;
  // Wire numbers start at 1: kind 0 goes out as 1 and kind 1 as 2, the two values home_start
  // accepts.
  join.kind = std::uint64_t{in.request.kind} + 1;
  join.platform = std::uint64_t{in.request.platform} + 1;
  join.device_name = cut_name(in.request.device_name);
  join.model = in.request.model;
  join.free_bytes = in.request.free_bytes;
  if (in.request.owner) join.owner = wire_name(*in.request.owner);
  if (in.request.maker) join.maker = wire_name(*in.request.maker);
  join.clock_ms = in.request.clock_ms;
  join.no_big_files = in.no_big_files;
  const msg::PairMsg join_msg{std::move(join)};
  if (auto sent = co_await send_pair(j.send, join_msg); !sent) {
    co_return std::unexpected(JoinError::not_answered(sent.error().message()));
  }

  // 9, 10. PairWaiting: the code is shown.
  auto waiting = co_await expect<msg::PairWaiting>(j);
  if (!waiting) co_return std::unexpected(std::move(waiting.error()));
  // The names are copied into the event because they are moved into the result at the end.
  emit(in.events, JoinEvent{JoinEvent::Waiting{waiting->home_name, waiting->family_name,
                                               waiting->library_bytes, code}});
  // Set once before the loop, so sending roles does not extend the wait.
  const auto give_up_at = in.clock->monotonic().saturating_add(kDecisionWait);

  // 11. The wait for the Photo home's user.
  bool commands_open = true;
  std::optional<msg::PairWelcome> welcome;
  while (!welcome) {
    // After the command channel closes, recv() would be ready with nothing in every round. The
    // branch is then replaced by a wait that never ends, and the join goes on without commands.
    auto command = commands_open ? in.commands.recv() : never_ends<std::optional<JoinCommand>>();
    auto r = co_await qor_async::select(std::move(command), j.rx.recv(),
                                        qor_async::sleep_until(in.clock, give_up_at));
    if (r.index() == 0) {
      const auto c = std::get<0>(r);
      if (!c) {
        commands_open = false;
        continue;
      }
      // Commands 0 to 4 and 7 are roles, sent one higher: 4 goes out as 5 and 7 as 8. The others
      // end the join below, and only kNumbersDiffer gets a reason of its own.
      if (*c <= 4 || *c == 7) {
        const msg::PairMsg role{msg::PairRole{std::uint64_t{*c} + 1}};
        auto sent = co_await send_pair(j.send, role);
        if (sent) continue;
        // A failed send can mean that the home has already ended the pairing. One short read looks
        // for its PairAbort, so that the real reason is reported and not just a broken connection.
        auto last = co_await recv_pair(j.rx, kLastWordWait, in.clock);
        if (last.kind == PairRecv::Kind::message) {
          if (const auto* ended = std::get_if<msg::PairAbort>(&last.msg->msg)) {
            co_return std::unexpected(JoinError::ended(ended->reason));
          }
        }
        co_return std::unexpected(JoinError::broke_after_code());
      }
      {
        JoinError e = co_await j.give_up(*c == kNumbersDiffer ? AbortReason::numbers_differ
                                                              : AbortReason::cancelled);
        co_return std::unexpected(std::move(e));
      }
    }
    if (r.index() == 2) {
      JoinError e = co_await j.give_up(AbortReason::timeout);
      co_return std::unexpected(std::move(e));
    }
    // select has already taken the item from the reader, so judge only classifies it and no
    // further read takes place.
    auto got = judge(std::get<1>(std::move(r)));
    switch (got.kind) {
      case PairRecv::Kind::closed:
      case PairRecv::Kind::timed_out: co_return std::unexpected(JoinError::broke_after_code());
      case PairRecv::Kind::bad: break;
      case PairRecv::Kind::message:
        if (const auto* ended = std::get_if<msg::PairAbort>(&got.msg->msg)) {
          co_return std::unexpected(JoinError::ended(ended->reason));
        }
        if (auto* w = std::get_if<msg::PairWelcome>(&got.msg->msg)) welcome = std::move(*w);
        break;
    }
    // Reached with no welcome after an undecodable message or one of another type; either ends the
    // join.
    if (!welcome) {
      JoinError e = co_await j.give_up(AbortReason::bad_message);
      co_return std::unexpected(std::move(e));
    }
  }

  // 12. The welcome's checks.
  if (auto checked = check_welcome(*welcome, in.me, in.box_key, link.family); !checked) {
    (void)co_await j.give_up(AbortReason::bad_message);
    co_return std::unexpected(std::move(checked.error()));
  }

  // 13. PairDone, the end, the result.
  const msg::PairMsg done{msg::PairDone{}};
  (void)co_await send_pair(j.send, done);
  co_await session::finish_and_close(j.conn, std::move(j.send), 0, in.clock);
  emit(in.events, JoinEvent{JoinEvent::Welcomed{}});
  Joined joined;
  // Must read *welcome before it is moved into the result below; the link's addresses are passed
  // along with it.
  joined.addrs = welcome_addrs(*welcome, from_link);
  joined.home_name = std::move(waiting->home_name);
  joined.family_name = std::move(waiting->family_name);
  joined.code = code;
  joined.home = home;
  joined.welcome = std::move(*welcome);
  co_return joined;
}

}  // namespace qor_net::pairing
