/*
 * Walks a request through a list of computers, sharing connections between requests and
 * remembering which computers failed. preview and original give run_from a function that asks on
 * one connection; run_from gets that connection from DirectSource::live and lets elsewhere_of
 * judge each failure. live relies on open_in, which reuses or dials under the slot's lock and
 * starts a keep coroutine for each new connection. The lock stays held through the dial, so a
 * second request for the same computer waits and then finds the first one's outcome. A running
 * dial owns Inner, while a keeper holds it weakly and ends once the client is gone.
 */
#include "qor/transfer/fetch_client/direct_source.hpp"

#include <algorithm>

#include "qor/applog/event.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/record/family/state/state.hpp"

namespace qor_transfer::fetch_client {

using qor_net::error::NetError;
using qor_net::session::Session;

// The state behind a DirectSource and its copies. computers, slots and marks share one index and
// keep their size after construction, so a reference to a slot stays valid across waits for as
// long as Inner lives.
struct DirectSource::Inner {
  Inner(qor_net::node::Node n, qor_clock::SharedClock clock, std::vector<DeviceId> c,
        DirectLimits limits)
      : node(std::move(n)),
        client(std::move(clock), limits),
        computers(std::move(c)),
        marks(computers.size()) {
    for (std::size_t i = 0; i < computers.size(); ++i) slots.push_back(std::make_unique<Slot>());
  }
  struct Slot {
    qor_async::Mutex mu;
    std::shared_ptr<Live> live;  // read and written under `mu`
  };
  qor_net::node::Node node;
  Client client;
  std::vector<DeviceId> computers;
  std::vector<std::unique_ptr<Slot>> slots;
  // Must stay declared after computers: the constructor sizes it from that member, and members are
  // built in declaration order.
  Marks marks;
};

namespace {

MonoTime now_of(const DirectSource::Inner& in) { return in.client.clock()->monotonic(); }

// Takes Inner by shared pointer and by value, so the coroutine's frame keeps the slot, its lock
// and the marks alive even if every DirectSource goes away during the dial.
asio::awaitable<std::expected<Opened, FetchError>> open_in(std::shared_ptr<DirectSource::Inner> in,
                                                           std::size_t i, bool check_down) {
  if (i >= in->computers.size() || i >= in->slots.size()) {
    co_return std::unexpected(FetchError::unreachable());
  }
  auto& slot = *in->slots[i];
  auto held = co_await slot.mu.lock();
  // A request that waited for the lock during another's successful dial leaves here with that
  // connection. It counts as reused, which later allows one retry.
  if (slot.live && !slot.live->closed()) co_return Opened{slot.live, true};
  slot.live.reset();
  // Looked at only once the lock is held, so requests queued behind a failed dial see its fresh
  // mark and give up instead of dialling one after another.
  if (check_down && in->marks.is_down(i, now_of(*in))) {
    co_return std::unexpected(FetchError::unreachable());
  }
  // The error is only a starting value; the dial's result replaces it. The inner block ends the
  // noted dial before the marks are changed below.
  std::expected<Session, NetError> dialled = std::unexpected(NetError::shut_down());
  {
    auto guard = in->marks.start_dial(i, now_of(*in));
    dialled = co_await qor_net::session::dial(*in->node.ctx(), in->computers[i],
                                              qor_net::codes::Alpn::fetch);
  }
  if (!dialled) {
    const auto k = dialled.error().kind();
    // A refusal proves that the computer can be reached, so it gets no back-off. Other failures
    // do: with the default base of 30 s, failures in a row give 30, 60, 120 and then 120 s again.
    if (k == NetError::Kind::refused || k == NetError::Kind::refused_here) {
      in->marks.clear(i);
    } else {
      in->marks.mark_failed(i, now_of(*in), in->client.limits().backoff);
    }
    co_return std::unexpected(FetchError::from(std::move(dialled.error())));
  }
  in->marks.clear(i);
  const auto& features = dialled->peer().features;
  const bool range = std::ranges::find(features, kRangeFeature) != features.end();
  auto live =
      std::make_shared<Live>(dialled->connection(), range,
                             dialled->path() == qor_net::codes::PathClass::relayed, now_of(*in));
  // The session moves into the keeper, so its features, connection and path must be read before
  // this. If the keeper ends early, it still cannot empty the slot before the new connection is
  // stored, because it needs the lock held here.
  asio::co_spawn(co_await asio::this_coro::executor,
                 keep(std::move(*dialled), std::weak_ptr<DirectSource::Inner>(in), i, live),
                 asio::detached);
  slot.live = live;
  co_return Opened{live, false};
}

// Unreachable is what open_in gives for a computer marked down, hence away_lately. The address
// check comes before the general case so that the log can tell a missing address from a failed
// dial.
LeftOut reason_of(const FetchError& e) {
  if (e.kind() == FetchError::Kind::Unreachable) return LeftOut::away_lately;
  if (e.kind() == FetchError::Kind::Refused) return LeftOut::refused;
  if (e.net_error() && e.net_error()->kind() == NetError::Kind::no_address) {
    return LeftOut::no_known_address;
  }
  return LeftOut::not_reached;
}

LiveResult result_of(std::expected<Opened, FetchError> r) {
  if (r) return std::move(*r);
  // Read before the error is moved into the result on the next line.
  const LeftOut reason = reason_of(r.error());
  return LiveFailed{std::move(r.error()), reason};
}

}  // namespace

DirectSource DirectSource::build(qor_net::node::Node node, qor_clock::SharedClock clock,
                                 std::vector<DeviceId> computers, DirectLimits limits) {
  return DirectSource(
      std::make_shared<Inner>(std::move(node), std::move(clock), std::move(computers), limits));
}

Client& DirectSource::client() const { return inner_->client; }
Marks& DirectSource::marks() const { return inner_->marks; }
const std::vector<DeviceId>& DirectSource::computers() const { return inner_->computers; }

bool DirectSource::is_down(std::size_t i) const {
  return inner_->marks.is_down(i, now_of(*inner_));
}

// A dial in progress holds the slot's lock, so this gives null during one, just as it does for an
// empty slot or a closed connection.
std::shared_ptr<Live> DirectSource::open_now(std::size_t i) const {
  if (i >= inner_->slots.size()) return nullptr;
  auto& slot = *inner_->slots[i];
  auto held = slot.mu.try_lock();
  if (!held || !slot.live || slot.live->closed()) return nullptr;
  return slot.live;
}

bool DirectSource::is_photo_home(std::size_t i) const {
  if (i >= inner_->computers.size()) return false;
  const DeviceId id = inner_->computers[i];
  return inner_->node.ctx()->record.read([&](const qor_record::record::FamilyRecord& r) {
    return qor_net::family::member_role(r, id) == qor_record::state::Role::photo_home;
  });
}

// Only logs, and changes no mark. The role is looked up in the family record at the time of the
// call and reads "unknown" when the record gives none.
void DirectSource::note_left_out(std::size_t i, LeftOut reason, MonoTime since) const {
  if (i >= inner_->computers.size()) return;
  const DeviceId id = inner_->computers[i];
  const auto role = inner_->node.ctx()->record.read([&](const qor_record::record::FamilyRecord& r) {
    return qor_net::family::member_role(r, id);
  });
  std::string_view role_text = "unknown";
  if (role) {
    switch (*role) {
      case qor_record::state::Role::photo_home: role_text = "photo_home"; break;
      case qor_record::state::Role::mirror: role_text = "mirror"; break;
      case qor_record::state::Role::viewer: role_text = "viewer"; break;
      case qor_record::state::Role::phone: role_text = "phone"; break;
      case qor_record::state::Role::browser: role_text = "browser"; break;
    }
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      now_of(*inner_).saturating_since(since));
  qor_applog::info(kLog, "family photos: left out a computer",
                   {qor_applog::text("role", role_text), qor_applog::text("peer", id.short_text()),
                    qor_applog::text("reason", left_out_name(reason)),
                    qor_applog::num("waited_ms", static_cast<std::uint64_t>(waited.count()))});
}

asio::awaitable<std::expected<Opened, FetchError>> DirectSource::open(std::size_t i,
                                                                      bool check_down) const {
  return open_in(inner_, i, check_down);
}

// Bounds the wait only when a dial is already running and a later computer could answer instead.
// The request that starts a dial waits for its full outcome.
asio::awaitable<LiveResult> DirectSource::live(std::size_t i, bool check_down,
                                               bool later_alternative) const {
  if (i >= inner_->computers.size() || i >= inner_->slots.size()) {
    co_return LiveFailed{FetchError::unreachable(), LeftOut::not_reached};
  }
  std::optional<std::chrono::nanoseconds> bound;
  if (check_down && later_alternative) {
    if (auto age = inner_->marks.dial_age(i, now_of(*inner_))) {
      const auto wait = inner_->client.limits().dial_wait;
      if (*age >= wait)
        co_return LiveFailed{FetchError::unreachable(), LeftOut::dial_already_running};
      // The bound counts from the start of the dial, not from this request. With a dial_wait of 5
      // s, a dial 2 s old is given 3 s more, and one 5 s old is left out at once.
      bound = wait - *age;
    }
  }
  if (!bound) co_return result_of(co_await open_in(inner_, i, check_down));

  // The dial goes on in the background, holding the client, so that a
  // connection it opens lands in the slot for later requests.
  auto [tx, rx] = qor_async::oneshot::channel<std::expected<Opened, FetchError>>();
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's frame. Captures would live in the temporary lambda, which is gone before the
  // detached dial ends.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<Inner> in, std::size_t idx, bool down,
         qor_async::oneshot::Sender<std::expected<Opened, FetchError>> out)
          -> asio::awaitable<void> {
        auto r = co_await open_in(in, idx, down);
        (void)out.send(std::move(r));
      }(inner_, i, check_down, std::move(tx)),
      asio::detached);
  // An empty outer result means the time ran out while the dial goes on; an empty inner one means
  // the channel ended without a result.
  auto got = co_await qor_async::timeout(inner_->client.clock(), *bound, rx.recv());
  if (!got) co_return StillDialling{};
  if (!*got) co_return LiveFailed{FetchError::unreachable(), LeftOut::not_reached};
  co_return result_of(std::move(**got));
}

namespace {

// The failure a request reports when no computer answers: the first of
// the highest rank.
struct Candidate {
  std::optional<FetchError> error;
  int rank = 0;
  void offer(FetchError e, int r) {
    // The first failure is taken whatever its rank, and a later one must rank strictly higher.
    // Offered ranks 1, 3 and 3, this keeps the second.
    if (!error || r > rank) {
      error = std::move(e);
      rank = r;
    }
  }
};

template <class T, class Ask>
asio::awaitable<std::expected<std::pair<T, DeviceId>, FetchError>> run_from(const DirectSource& src,
                                                                            Ask ask) {
  using Result = std::expected<std::pair<T, DeviceId>, FetchError>;
  const std::size_t n = src.computers().size();
  std::vector<bool> down(n);
  // Read once for the whole request, so that marks changed during the walk do not alter which
  // computers are skipped.
  for (std::size_t i = 0; i < n; ++i) down[i] = src.is_down(i);
  // Decides whether marks count at all. With down, up, down, only the middle computer is asked,
  // and with no regard to its mark. When all are down, each is tried anyway, since skipping them
  // would leave nobody to ask.
  auto alternative = [&](std::size_t i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i && !down[j]) return true;
    }
    return false;
  };
  // Looks only at computers still ahead in the walk. With two computers up, the wait on the first
  // may be cut short, but not the wait on the second.
  auto later_up = [&](std::size_t i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!down[j]) return true;
    }
    return false;
  };
  Candidate held;
  std::vector<std::pair<std::size_t, MonoTime>> remembered;

  // One ask on a connection: the answer, the end of the request, or the
  // failure noted and offered. Gives whether to retry on a fresh dial.
  enum class Next { done, move_on, retry };
  std::optional<Result> result;
  auto settle_ask = [&](std::size_t i, const std::shared_ptr<Live>& live,
                        std::expected<T, FetchError> got, bool may_retry, MonoTime since) -> Next {
    if (got) {
      result = Result(std::pair<T, DeviceId>(std::move(*got), src.computers()[i]));
      return Next::done;
    }
    const bool home = src.is_photo_home(i);
    const auto where = elsewhere_of(got.error(), home);
    if (!where) {
      result = Result(std::unexpected(std::move(got.error())));
      return Next::done;
    }
    // Closing comes before the retry decision, because open_in passes over a closed connection and
    // dials anew.
    if (where->close) live->close();
    const auto k = got.error().kind();
    // A reused connection may have died unnoticed, so its failure says little about the computer.
    // A retried failure is neither logged nor offered as the request's error.
    if (may_retry && (k == FetchError::Kind::Net || k == FetchError::Kind::Protocol)) {
      return Next::retry;
    }
    src.note_left_out(i, where->reason, since);
    // Ranked before the error is moved away in the next line.
    const int rank = error_rank(got.error(), home);
    held.offer(std::move(got.error()), rank);
    return Next::move_on;
  };

  for (std::size_t i = 0; i < n; ++i) {
    const MonoTime since = src.client().clock()->monotonic();
    const bool alt = alternative(i);
    if (down[i] && alt) {
      src.note_left_out(i, LeftOut::away_lately, since);
      held.offer(FetchError::unreachable(),
                 error_rank(FetchError::unreachable(), src.is_photo_home(i)));
      continue;
    }
    for (int attempt = 1;; ++attempt) {
      auto got = co_await src.live(i, alt, later_up(i));
      if (std::holds_alternative<StillDialling>(got)) {
        src.note_left_out(i, LeftOut::dial_still_running, since);
        held.offer(FetchError::unreachable(),
                   error_rank(FetchError::unreachable(), src.is_photo_home(i)));
        // Kept for a second look after the walk, with the original start time, so that a later log
        // line counts the whole wait.
        remembered.emplace_back(i, since);
        break;
      }
      if (auto* failed = std::get_if<LiveFailed>(&got)) {
        src.note_left_out(i, failed->reason, since);
        const int rank = error_rank(failed->error, src.is_photo_home(i));
        held.offer(std::move(failed->error), rank);
        break;
      }
      auto opened = std::get<Opened>(std::move(got));
      auto asked = co_await ask(opened.live);
      // Only the first attempt on a reused connection may be retried, so a computer is asked at
      // most twice in this loop.
      const Next next =
          settle_ask(i, opened.live, std::move(asked), opened.reused && attempt == 1, since);
      if (next == Next::done) co_return std::move(*result);
      if (next == Next::move_on) break;
    }
  }
  // Every other computer has had its turn, and a background dial may have finished meanwhile.
  // open_now does not wait, so a dial still running costs nothing more.
  for (const auto& [i, since] : remembered) {
    auto live = src.open_now(i);
    if (!live) continue;
    auto asked = co_await ask(live);
    if (settle_ask(i, live, std::move(asked), false, since) == Next::done) {
      co_return std::move(*result);
    }
  }
  // Each computer that gave no answer has offered an error, so the fallback serves an empty list
  // of computers.
  co_return std::unexpected(held.error ? std::move(*held.error) : FetchError::unreachable());
}

}  // namespace

asio::awaitable<std::expected<std::pair<PreviewAnswer, DeviceId>, FetchError>>
DirectSource::preview(Hash32 photo, bool large, std::optional<Hash32> known) const {
  fetch_msg::GetBlob request;
  request.hash = photo;
  request.blob = large ? fetch_msg::blob_kind::large_preview : fetch_msg::blob_kind::small_preview;
  request.have = known;
  Client* client = &inner_->client;
  // The request is captured by value because the function may run several times, once per computer
  // or retry. The client pointer stays valid while the caller holds this source.
  co_return co_await run_from<PreviewAnswer>(*this, [client, request](std::shared_ptr<Live> live) {
    return ask_preview(*client, std::move(live), request);
  });
}

asio::awaitable<std::expected<std::pair<OriginalDownload, DeviceId>, FetchError>>
DirectSource::original(Hash32 photo,
                       std::optional<std::pair<std::uint64_t, std::uint64_t>> range) const {
  fetch_msg::GetBlob request;
  request.hash = photo;
  request.blob = fetch_msg::blob_kind::original;
  if (range) {
    request.first = range->first;
    request.end = range->second;
  }
  Client* client = &inner_->client;
  co_return co_await run_from<OriginalDownload>(
      *this, [client, request](std::shared_ptr<Live> live) {
        return ask_original(*client, std::move(live), request);
      });
}

// Watches the session for messages and idleness, then retires the connection in a fixed order:
// mark it closed, empty its slot, close the session.
asio::awaitable<void> keep(Session session, std::weak_ptr<DirectSource::Inner> client,
                           std::size_t index, std::shared_ptr<Live> live) {
  std::optional<qor_clock::SharedClock> clock;
  std::chrono::nanoseconds idle{};
  if (auto c = client.lock()) {
    clock = c->client.clock();
    idle = c->client.limits().idle_close;
  } else {
    live->close();
    co_return;
  }
  // An idle time of 10 s is checked every 2.5 s, so a quiet connection ends roughly 10 to 12.5 s
  // after its last use. The 50 ms floor stops a very short idle time from making the loop spin.
  const auto tick = std::max<std::chrono::nanoseconds>(idle / 4, std::chrono::milliseconds(50));
  for (;;) {
    auto r = co_await qor_async::select(session.recv(), qor_async::sleep(*clock, tick));
    if (r.index() == 0) {
      auto& got = std::get<0>(r);
      if (!got || !*got) break;
      const qor_cbor::Map& m = **got;
      const qor_cbor::Value* t = m.get_u(0);
      const auto type = t ? t->as_uint() : std::nullopt;
      if (type == qor_net::msg::Bye::type) break;
      // Only a readable error marked fatal ends the connection. Other messages, including those
      // without a type, are passed over.
      if (type == qor_net::msg::ErrorMsg::type) {
        auto e = qor_net::msg::ErrorMsg::from_map(m);
        if (e && e->fatal) break;
      }
      continue;
    }
    // The strong pointer lasts only for this check and is never held during the wait above, so a
    // keeper does not prolong the client's life.
    auto c = client.lock();
    if (!c) break;
    // Both tests are needed: a download longer than the idle time has an old last use but is still
    // in flight.
    if (live->in_flight() == 0 &&
        (*clock)->monotonic().saturating_since(live->last_used()) >= idle) {
      break;
    }
  }
  // Marked closed before waiting for the lock, so that a request reaching the slot first does not
  // pick this connection.
  live->close();
  if (auto c = client.lock(); c && index < c->slots.size()) {
    auto& slot = *c->slots[index];
    auto held = co_await slot.mu.lock();
    // While this waited for the lock, another request may have dialled and stored a new
    // connection, which must stay.
    if (slot.live == live) slot.live.reset();
  }
  // The slot's lock and the client pointer are already released, so a slow close holds up no new
  // dial.
  co_await Session::close(std::move(session), ErrorCode::from_code(0));
}

}  // namespace qor_transfer::fetch_client
