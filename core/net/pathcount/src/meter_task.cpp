// The meter task: one per metered connection, on the async runtime.

#include <optional>
#include <variant>

#include "qor/async/mpsc.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/pathcount/meter.hpp"

namespace qor_net::pathcount {

namespace {

namespace asio = boost::asio;

// The close notification is asked for once, up front; its answer waits in a
// channel so that the loop's select can stop waiting on it without losing it.
asio::awaitable<void> forward_close(std::shared_ptr<MeterLink> link,
                                    qor_async::mpsc::Sender<std::optional<ByteTotals>> tx) {
  auto final_totals = co_await link->closed();
  (void)co_await tx.send(final_totals);
}

// Samples when the connection still lives; false once it is gone.
bool sample_live(MeterLink& link, Meter& meter) {
  auto now = link.paths();
  if (!now) return false;
  meter.sample(*now);
  return true;
}

asio::awaitable<void> run_meter(std::shared_ptr<MeterLink> link, Meter meter,
                                qor_clock::SharedClock clock) {
  auto ex = co_await asio::this_coro::executor;
  auto [close_tx, close_rx] = qor_async::mpsc::channel<std::optional<ByteTotals>>(1);
  auto closer = qor_async::spawn(ex, forward_close(link, std::move(close_tx)));

  auto due = clock->monotonic();  // the first tick is due at once
  bool rest_accounted = false;
  for (;;) {
    auto r = co_await qor_async::select(qor_async::sleep_until(clock, due), link->next_event(),
                                        close_rx.recv());
    if (r.index() == 0) {
      // A late tick puts the next one a full period after it: no catch-up burst.
      due = std::max(due, clock->monotonic()).saturating_add(kSampleMs);
      if (!sample_live(*link, meter)) break;
    } else if (r.index() == 1) {
      auto& note = std::get<1>(r);
      if (!note) break;
      if (note->closed) {
        meter.path_closed(note->path.id, note->path.relay, note->path.received, note->path.sent);
      } else if (!sample_live(*link, meter)) {
        break;
      }
    } else {
      while (auto note = link->ready_event()) {
        if (!note->closed) break;
        meter.path_closed(note->path.id, note->path.relay, note->path.received, note->path.sent);
      }
      auto& final_totals = std::get<2>(r);
      if (final_totals && *final_totals) {
        meter.account_rest(**final_totals);
        rest_accounted = true;
      }
      break;
    }
  }
  if (!rest_accounted && sample_live(*link, meter)) {
    if (auto totals = link->totals()) meter.account_rest(*totals);
  }
  std::move(meter).finish();
}

}  // namespace

void meter_connection(const asio::any_io_executor& ex, std::shared_ptr<MeterLink> link,
                      const DeviceId& device, PathLedger ledger, qor_clock::SharedClock clock) {
  ledger.touch(device, clock->wall_ms());
  Meter meter(std::move(ledger), clock, device);
  qor_async::spawn(ex, run_meter(std::move(link), std::move(meter), std::move(clock))).detach();
}

}  // namespace qor_net::pathcount
