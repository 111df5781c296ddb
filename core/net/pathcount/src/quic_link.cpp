/*
 * Adapts a QUIC connection to the link interface that the meter task reads. Path events flow from
 * the connection through a pump task into a channel, from which the meter either waits for the
 * next one or polls for one that is ready. Byte totals and the path list are instead read from the
 * connection at the moment of the call. The link keeps a weak reference between calls, so metering
 * does not hold the connection open, and these reads give nothing once it is gone.
 */
#include "qor/net/pathcount/quic_link.hpp"

#include "qor/async/mpsc.hpp"
#include "qor/async/task.hpp"

namespace qor_net::pathcount {

namespace {

namespace asio = boost::asio;

PathReading reading(const qor_quic::PathInfo& p) {
  return PathReading{.id = p.id,
                     .relay = p.is_relay(),
                     .received = p.stats.bytes_received,
                     .sent = p.stats.bytes_sent};
}

// Moves the connection's path events into a channel, whose receive can be
// cancelled without losing one and can be polled.
asio::awaitable<void> pump(qor_quic::PathEvents events, qor_async::mpsc::Sender<PathNote> tx) {
  while (auto e = co_await events.next()) {
    PathNote note{.closed = e->kind == qor_quic::PathEventKind::closed, .path = reading(e->path)};
    // A failed send means that nobody receives any more, so the pump ends; it also ends when the
    // connection has no further events.
    if (!co_await tx.send(note)) co_return;
  }
}

class QuicLink final : public MeterLink {
 public:
  QuicLink(const asio::any_io_executor& ex, const qor_quic::Connection& conn) : weak_(conn.weak()) {
    auto [tx, rx] = qor_async::mpsc::channel<PathNote>(256);
    rx_.emplace(std::move(rx));
    // When the pump returns, its sender is destroyed with it. That ends the channel, and run_meter
    // takes an empty result from next_event as its signal to stop.
    pump_ = qor_async::spawn(ex, pump(conn.path_events(), std::move(tx)));
  }

  std::optional<PathsNow> paths() const override {
    // The strong reference lives for this call alone.
    auto conn = weak_.upgrade();
    if (!conn) return std::nullopt;
    const qor_quic::PathList list = conn->paths();
    PathsNow out;
    out.selected = list.selected;
    out.paths.reserve(list.paths.size());
    for (const auto& p : list.paths) out.paths.push_back(reading(p));
    return out;
  }

  std::optional<ByteTotals> totals() const override {
    auto conn = weak_.upgrade();
    if (!conn) return std::nullopt;
    const auto stats = conn->stats();
    return ByteTotals{.received = stats.bytes_received, .sent = stats.bytes_sent};
  }

  // Takes from the same receiver as ready_event, so a note is delivered through one of the two,
  // not both.
  asio::awaitable<std::optional<PathNote>> next_event() override { co_return co_await rx_->recv(); }

  std::optional<PathNote> ready_event() override {
    auto note = rx_->try_recv();
    if (!note) return std::nullopt;
    return *note;
  }

  asio::awaitable<std::optional<ByteTotals>> closed() override {
    auto closed = co_await weak_.closed();
    // Without final statistics the meter falls back on a last live sample and totals(), if the
    // connection can still be reached.
    if (!closed) co_return std::nullopt;
    co_return ByteTotals{.received = closed->stats.bytes_received,
                         .sent = closed->stats.bytes_sent};
  }

 private:
  qor_quic::WeakConnection weak_;
  std::optional<qor_async::mpsc::Receiver<PathNote>> rx_;
  qor_async::JoinHandle<void> pump_;
};

}  // namespace

std::shared_ptr<MeterLink> quic_meter_link(const asio::any_io_executor& ex,
                                           const qor_quic::Connection& conn) {
  return std::make_shared<QuicLink>(ex, conn);
}

void meter_connection(const asio::any_io_executor& ex, const qor_quic::Connection& conn,
                      const DeviceId& device, PathLedger ledger, qor_clock::SharedClock clock) {
  // conn is used here just to build the link and is not kept by reference, so the caller's object
  // need not outlive the metering.
  meter_connection(ex, quic_meter_link(ex, conn), device, std::move(ledger), std::move(clock));
}

}  // namespace qor_net::pathcount
