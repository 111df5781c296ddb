/*
 * Ends a connection when its relay path disappears or when the link to its relay stays cut.
 * keep_to_the_relay wraps the connection and endpoint in one KeeperLink, and up to two detached
 * tasks share it: one follows the path lists, the other the relay's status. Either may close the
 * link, and the other then ends when its own wait reports the end. The link reaches the connection
 * through a weak handle, so a close after the connection has gone does nothing.
 */
#include "qor/net/session/keeper.hpp"

#include <algorithm>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/async/watch.hpp"

namespace qor_net::session {

namespace asio = qor_async::asio;

namespace {

// Each list holds one flag per path, true for a relay. {false, true} keeps the connection, {false}
// closes it, and so does an empty list, because any_of over nothing is false.
asio::awaitable<void> watch_paths(std::shared_ptr<KeeperLink> link) {
  for (;;) {
    auto paths = co_await link->next_paths();
    if (!paths) co_return;
    if (std::any_of(paths->begin(), paths->end(), [](bool relay) { return relay; })) continue;
    qor_applog::info(kTarget, "forced relay path: the relay path is gone, the connection ends");
    link->close(0, "relay path gone");
    co_return;
  }
}

// The result points into the list, so the list must outlive its use. Null means the relay is not
// listed.
const qor_quic::RelayStatus* entry_of(const qor_quic::RelayStatusList& list,
                                      const qor_quic::RelayUrl& url) {
  for (const auto& s : list) {
    if (s.url == url) return &s;
  }
  return nullptr;
}

bool refused(const qor_quic::RelayStatus* s) {
  return s != nullptr && s->state == qor_quic::RelayStatus::State::disconnected &&
         s->refusal.has_value();
}

// Closes at once on a refusal that was not there at the start, and otherwise after kRelayGrace
// without a break. A relay already refusing at the start gets the whole grace.
asio::awaitable<void> watch_link(std::shared_ptr<KeeperLink> link, qor_quic::RelayUrl url,
                                 qor_clock::SharedClock clock) {
  // The temporary status list lives until the end of this statement, which is long enough because
  // only the bool is kept.
  const bool denied_at_start = refused(entry_of(link->relay_status(), url));
  std::optional<qor_clock::MonoTime> since;
  for (;;) {
    const auto status = link->relay_status();
    const auto* entry = entry_of(status, url);
    // A relay missing from the list counts like a connected one: the outage timer is cleared.
    if (entry == nullptr || entry->state == qor_quic::RelayStatus::State::connected) {
      since.reset();
    } else {
      const bool denied = refused(entry);
      const auto now = clock->monotonic();
      // Set once per outage, so later looks measure from the first one that found the link down.
      if (!since) since = now;
      const auto down =
          std::chrono::duration_cast<std::chrono::seconds>(now.saturating_since(*since));
      if ((denied && !denied_at_start) || down >= kRelayGrace) {
        qor_applog::info(kTarget,
                         "forced relay path: the link to the relay is cut, the connection ends",
                         {qor_applog::flag("denied", denied)});
        link->close(0, "relay link cut");
        co_return;
      }
    }
    // The timed look is needed because an outage can outlast the grace without a further status
    // change to wake this loop.
    auto r = co_await qor_async::select(link->closed(), link->relay_changed(),
                                        qor_async::sleep(clock, kRelayLook));
    if (r.index() == 0) co_return;
    if (r.index() == 1 && !std::get<1>(r)) co_return;
  }
}

// A QUIC connection's paths and its endpoint's relay status.
class QuicKeeperLink final : public KeeperLink {
 public:
  // The event and relay subscriptions are taken before the first snapshot, so a path change in
  // between still brings an event. relays_ is built from endpoint_, which must stay declared
  // before it.
  QuicKeeperLink(qor_quic::Connection conn, qor_quic::Endpoint endpoint)
      : weak_(conn.weak()),
        events_(conn.path_events()),
        endpoint_(std::move(endpoint)),
        relays_(endpoint_.watch_relays()),
        first_(flags(conn.paths())) {}

  asio::awaitable<std::optional<std::vector<bool>>> next_paths() override {
    // The first call answers from the snapshot without waiting. The exchange empties first_; a
    // plain move would leave it engaged and repeat this branch.
    if (first_) co_return std::exchange(first_, std::nullopt);
    auto ev = co_await events_.next();
    if (!ev) co_return std::nullopt;
    auto conn = weak_.upgrade();
    if (!conn) co_return std::nullopt;
    co_return flags(conn->paths());
  }
  void close(std::uint64_t code, std::string_view reason) override {
    if (auto conn = weak_.upgrade()) conn->close(code, reason);
  }
  asio::awaitable<void> closed() override { (void)co_await weak_.closed(); }
  qor_quic::RelayStatusList relay_status() override { return endpoint_.relay_status(); }
  asio::awaitable<bool> relay_changed() override {
    co_return (co_await relays_.changed()).has_value();
  }

 private:
  static std::vector<bool> flags(const qor_quic::PathList& list) {
    std::vector<bool> out;
    for (const auto& p : list.paths) out.push_back(p.is_relay());
    return out;
  }
  qor_quic::WeakConnection weak_;
  qor_quic::PathEvents events_;
  qor_quic::Endpoint endpoint_;
  qor_async::watch::Receiver<qor_quic::RelayStatusList> relays_;
  std::optional<std::vector<bool>> first_;
};

}  // namespace

std::shared_ptr<KeeperLink> quic_keeper_link(const asio::any_io_executor&,
                                             qor_quic::Connection conn,
                                             qor_quic::Endpoint endpoint) {
  return std::make_shared<QuicKeeperLink>(std::move(conn), std::move(endpoint));
}

// The path watch gets its own copy of the link, so the second task can take the original by move.
// Without a relay only the paths are watched.
void keep_to_the_relay_with(const asio::any_io_executor& ex, std::shared_ptr<KeeperLink> link,
                            std::optional<qor_quic::RelayUrl> relay, qor_clock::SharedClock clock) {
  qor_async::spawn(ex, watch_paths(link)).detach();
  if (relay)
    qor_async::spawn(ex, watch_link(std::move(link), std::move(*relay), std::move(clock))).detach();
}

void keep_to_the_relay(const asio::any_io_executor& ex, qor_quic::Connection conn,
                       qor_quic::Endpoint endpoint, std::optional<qor_quic::RelayUrl> relay,
                       qor_clock::SharedClock clock) {
  keep_to_the_relay_with(ex, quic_keeper_link(ex, std::move(conn), std::move(endpoint)),
                         std::move(relay), std::move(clock));
}

}  // namespace qor_net::session
