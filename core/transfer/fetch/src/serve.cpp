// The fetch session: the admitted peer checked, request streams accepted
// each into a task of its own (busy past the session's limit), the idle
// timer, the control stream and the record's announcements watched.

#include <limits>
#include <variant>

#include "qor/applog/event.hpp"
#include "qor/async/mpsc.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/node/node.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/transfer/fetch/fetch.hpp"

namespace qor_transfer::fetch {

namespace {

using qor_net::session::Session;

constexpr std::uint64_t kRoleViewer = 3;
constexpr std::uint64_t kRolePhone = 4;

// What the session loop hears from its helpers. Streams themselves never
// travel through the loop: the acceptor starts their tasks.
struct StreamIn {};
struct AcceptEnded {};
// An empty outcome means the session continues; a code means it must end with that code.
struct RequestDone {
  Outcome outcome;
};
using SessionEvent = std::variant<StreamIn, AcceptEnded, RequestDone>;
using EventTx = qor_async::mpsc::Sender<SessionEvent>;

// Reports to the loop as its last act, whatever the outcome was, which keeps the loop's running
// count right. A failed send is ignored, since it means the loop no longer listens.
asio::awaitable<void> stream_task(qor_quic::BiStream stream, std::shared_ptr<Shared> shared,
                                  std::optional<qor_async::Semaphore::Permit> permit, EventTx tx) {
  Outcome outcome = co_await serve_stream(std::move(stream), std::move(shared), std::move(permit));
  (void)co_await tx.send(RequestDone{outcome});
}

// Takes the peer's request streams until the connection ends, each with a
// request permit when one is free (never waiting for one) into a task of
// its own; the loop hears of it first, so it counts the task before its end.
asio::awaitable<void> accept_streams(qor_quic::Connection conn, std::shared_ptr<Shared> shared,
                                     qor_async::TaskSet<void>& requests, EventTx tx) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) {
      (void)co_await tx.send(AcceptEnded{});
      co_return;
    }
    // A failed send means the loop has closed its end, so the accepted stream is dropped and
    // accepting stops.
    if (!co_await tx.send(StreamIn{})) co_return;
    // A missing permit does not stop the stream: its task is started all the same and answers
    // busy. Refused streams therefore count as running until that answer is sent.
    auto permit = shared->requests.try_acquire();
    requests.spawn(stream_task(std::move(*s), shared, std::move(permit), tx));
  }
}

bool offers_range(const std::vector<std::string>& features) {
  for (const auto& f : features) {
    if (f == kRangeFeature) return true;
  }
  return false;
}

enum class Control : std::uint8_t { go_on, end };

// One message of the control stream: Bye or a fatal Error ends the
// session, a non-fatal or unreadable Error is passed over, anything else
// is answered as a message this protocol does not take there.
asio::awaitable<Control> on_control(Session& session, const qor_cbor::Map& message) {
  const qor_cbor::Value* t = message.get_u(0);
  const std::optional<std::uint64_t> type = t ? t->as_uint() : std::nullopt;
  // A message without a usable type is answered and passed over; a single bad message does not end
  // the session.
  if (!type) {
    (void)co_await session.send_error(ErrorCode::malformed);
    co_return Control::go_on;
  }
  if (*type == qor_net::msg::Bye::type) co_return Control::end;
  if (*type == qor_net::msg::ErrorMsg::type) {
    auto e = qor_net::msg::ErrorMsg::from_map(message);
    co_return (e && e->fatal) ? Control::end : Control::go_on;
  }
  (void)co_await session.send_error(ErrorCode::unknown_message, *type);
  co_return Control::go_on;
}

}  // namespace

FetchHandler::FetchHandler(SharedSource source, qor_clock::SharedClock clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

asio::awaitable<void> FetchHandler::handle(Session session, qor_net::node::Node node) {
  auto record = node.ctx()->record;
  co_await serve(std::move(session), *this, std::move(record));
}

// Runs one session. Admission and role are checked first, then an acceptor task starts a task for
// each request stream while this loop waits on their events, the control stream, the record's news
// and the idle deadline. After the loop, the helpers are stopped before the session is closed.
asio::awaitable<void> serve(Session session, const FetchHandler& handler,
                            qor_net::shared::SharedRecord record) {
  const auto& peer = session.peer();
  // Checked before the role, so a device whose membership is still pending hears that and not a
  // refusal of its role.
  if (peer.admission == qor_net::session::Admission::Provisional) {
    co_await Session::fail(std::move(session), ErrorCode::membership_pending, "not a member yet");
    co_return;
  }
  if (peer.role_code != kRoleViewer && peer.role_code != kRolePhone) {
    co_await Session::fail(std::move(session), ErrorCode::role_not_allowed,
                           "this role does not browse");
    co_return;
  }

  const auto clock = handler.clock();
  auto shared = std::make_shared<Shared>(peer.device, peer.role_code, offers_range(peer.features),
                                         handler.limits(), record, handler.source(),
                                         session.connection(), handler.path_selector(), clock);
  // Subscribed before anything is served, so no change is missed.
  auto news = record.subscribe();
  qor_applog::info(kLog, "fetch session open", {qor_applog::text("peer", shared->peer_short)});

  const auto ex = co_await asio::this_coro::executor;
  // The capacity is so large that in practice a helper's send does not wait for the loop to catch
  // up.
  auto [tx, rx] =
      qor_async::mpsc::channel<SessionEvent>(std::numeric_limits<std::size_t>::max() / 2);
  // The acceptor holds a reference to this set and adds tasks to it, so the set must outlive the
  // acceptor; it is joined below before this function returns.
  qor_async::TaskSet<void> requests(ex);
  auto acceptor = qor_async::spawn(ex, accept_streams(session.connection(), shared, requests, tx));
  std::size_t running = 0;
  const auto idle = shared->limits.idle;
  auto deadline = clock->monotonic().saturating_add(idle);
  std::optional<ErrorCode> end_code;  // none: an orderly end (code 0)
  bool say_bye = true;

  for (;;) {
    // The index tested below follows the argument order: 0 a helper's event, 1 a control message,
    // 2 news of the record, 3 the idle deadline. The sleep is made anew each round, so a moved
    // deadline takes effect at once.
    auto got = co_await qor_async::select(rx.recv(), session.recv(), news.recv(),
                                          qor_async::sleep_until(clock, deadline));
    if (got.index() == 0) {
      auto event = std::get<0>(std::move(got));
      if (!event) break;
      if (std::holds_alternative<StreamIn>(*event)) {
        deadline = clock->monotonic().saturating_add(idle);
        ++running;
      } else if (auto* done = std::get_if<RequestDone>(&*event)) {
        deadline = clock->monotonic().saturating_add(idle);
        // One finished task is collected for each RequestDone, so ended tasks do not pile up in
        // the set. The check keeps the unsigned count from wrapping below zero.
        if (running > 0) --running;
        (void)co_await requests.join_next();
        // Set when request() found that the peer is no longer allowed; its code becomes the code
        // of the whole session.
        if (done->outcome) {
          end_code = *done->outcome;
          break;
        }
      } else {
        say_bye = false;  // the connection is gone
        break;
      }
    } else if (got.index() == 1) {
      auto message = std::get<1>(std::move(got));
      // An error means the control stream failed and an empty message means it ended; the log line
      // tells them apart by "none". Either way there is no one left to say goodbye to.
      if (!message || !*message) {
        qor_applog::info(
            kLog, "fetch session ended: the control stream ended",
            {qor_applog::text("peer", shared->peer_short),
             qor_applog::text("error", message ? std::string("none") : message.error().message())});
        say_bye = false;
        break;
      }
      deadline = clock->monotonic().saturating_add(idle);
      if (co_await on_control(session, **message) == Control::end) break;
    } else if (got.index() == 2) {
      auto item = std::get<2>(std::move(got));
      // Only a closed subscription ends the session. Any other error means notices were missed,
      // and it falls through to the membership check, which reads the current record and so needs
      // no notice's content.
      if (!item && item.error().kind() == qor_async::Error::Kind::closed) break;
      // A notice, or some were missed: either way, look at the record now.
      const auto [member, removed] = shared->membership();
      if (!member) {
        const ErrorCode code = removed ? ErrorCode::device_removed : ErrorCode::not_member;
        qor_applog::info(
            kLog, "fetch session ended: the record changed",
            {qor_applog::text("peer", shared->peer_short), qor_applog::text("code", code.name())});
        end_code = code;
        break;
      }
    } else {
      // A long transfer is not idleness. While any request runs the deadline is moved on by a full
      // idle period, and the session closes only when it passes with none running.
      if (running > 0) {
        deadline = clock->monotonic().saturating_add(idle);
        continue;
      }
      qor_applog::info(kLog, "fetch session idle: closed",
                       {qor_applog::text("peer", shared->peer_short)});
      break;
    }
  }

  // The acceptor is stopped and joined first. If the request tasks were aborted before it, it
  // could still add a new one to the set while the set is being emptied.
  acceptor.abort();
  (void)co_await acceptor.join();
  requests.abort_all();
  // Aborting only asks the tasks to stop; this waits until each has really ended.
  while (co_await requests.join_next()) {
  }
  rx.close();
  // With no code set, the close uses code 0, an orderly end. When the connection or control stream
  // is already gone, the connection is closed directly instead of through the session's own close.
  if (say_bye) {
    co_await Session::close(std::move(session), end_code.value_or(ErrorCode::from_code(0)));
  } else {
    auto conn = session.connection();
    conn.close(qor_net::session::close_code(end_code ? end_code->code() : 0), "");
  }
}

// A missing frame error stands for the time limit, and a failed stream is given the same code. A
// frame over the size limit has its own code, and the rest, such as one cut short, are malformed.
ErrorCode ReadFailure::code() const {
  if (!frame) return ErrorCode::timeout;
  switch (frame->kind()) {
    case qor_net::frame::FrameError::Kind::too_long: return ErrorCode::limit_exceeded;
    case qor_net::frame::FrameError::Kind::stream: return ErrorCode::timeout;
    default: return ErrorCode::malformed;
  }
}

// Inside the initialisers a plain name means the parameter, not the field. limits, for one, is
// read again for the two semaphores, and a parameter that has been moved must not be read by a
// later initialiser.
Shared::Shared(DeviceId peer, std::uint64_t role, bool range, Limits limits,
               qor_net::shared::SharedRecord record, SharedSource source, qor_quic::Connection conn,
               PathSelector selector, qor_clock::SharedClock clock)
    : peer(peer),
      peer_short(peer.short_text()),
      role(role),
      range(range),
      limits(limits),
      record(std::move(record)),
      source(std::move(source)),
      conn(std::move(conn)),
      selector(std::move(selector)),
      clock(std::move(clock)),
      relayed(limits.relayed_originals),
      requests(limits.requests) {}

// Both answers come from a single read of the record, so they describe the same state. The first
// says whether the peer is a member, the second whether a removal is recorded for it.
std::pair<bool, bool> Shared::membership() const {
  return record.read([this](const qor_record::record::FamilyRecord& r) {
    const auto& state = r.state();
    return std::pair(state.is_member(peer), state.removal(peer).has_value());
  });
}

// Tells a removed device from one that is simply not a member, so the peer learns which it is. For
// a member it gives the class of the connection's path, taken from the selector when one is set
// and from the live connection otherwise.
std::expected<PathClass, ErrorCode> Shared::allowed() const {
  const auto [member, removed] = membership();
  if (!member) {
    return std::unexpected(removed ? ErrorCode::device_removed : ErrorCode::not_member);
  }
  if (selector) return selector(conn);
  return qor_net::endpoint::live_path(conn);
}

}  // namespace qor_transfer::fetch
