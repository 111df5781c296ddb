#include "qor/api/events/stream.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "qor/async/select.hpp"
#include "qor/async/time.hpp"

namespace qor_api::events {
namespace {

std::string string_member(const nlohmann::json& info, const char* key, std::string fallback) {
  if (info.is_object()) {
    auto it = info.find(key);
    if (it != info.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// The page has nothing to tell us: its messages are read (so that its
// pings are answered and its close is seen) and dropped.
asio::awaitable<void> drain(http::WebSocket& ws) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message) co_return;
  }
}

// A batch's share of the socket: events beyond it wait in the receiver
// for the next write.
constexpr std::size_t kBatchBytes = 256 * 1024;

// One event as its connection numbers it, into the batch.
void add_event(http::TextBatch& batch, const Event& ev, std::uint64_t number) {
  std::array<char, 20> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  (void)ec;  // 20 digits hold any 64-bit number
  batch.add({ev.head, std::string_view(digits.data(), end), ev.tail});
}

asio::awaitable<void> send_events(EventBus& bus, Receiver& rx, http::WebSocket& ws,
                                  qor_clock::MonoTime next_ping) {
  const auto& clock = bus.clock();
  std::uint64_t counter = 0;
  http::TextBatch batch;
  for (;;) {
    auto r = co_await qor_async::select(qor_async::sleep_until(clock, next_ping), rx.recv(),
                                        ws.going_away());
    switch (r.index()) {
      case 0:
        // Counted from the tick as it happened: a late tick moves the later
        // ones, so no burst of pings follows a stall.
        next_ping = clock->monotonic().saturating_add(bus.ping_every());
        if (!co_await ws.send_text(compact(bus.ping()))) co_return;
        break;
      case 1: {
        // Then whatever else is waiting, without a wait per event, written
        // together: one system call for the lot instead of one per event.
        batch.clear();
        bool bus_gone = false;
        for (auto got = std::move(std::get<1>(r));; got = rx.try_recv()) {
          if (got) {
            add_event(batch, **got, ++counter);
            if (batch.wire().size() >= kBatchBytes) break;
          } else if (got.error().kind() == qor_async::Error::Kind::lagged) {
            // Nothing is sent: the next event's number shows the gap.
            counter += got.error().missed();
          } else if (got.error().kind() == qor_async::Error::Kind::empty) {
            break;
          } else {
            bus_gone = true;
            break;
          }
        }
        if (!co_await ws.send(batch) || bus_gone) co_return;
        break;
      }
      default: co_await ws.close(http::kCloseGoingAway); co_return;
    }
  }
}

}  // namespace

Versions versions_from(const nlohmann::json& engine_info) {
  return Versions{string_member(engine_info, "api_version", "1.0"),
                  string_member(engine_info, "engine_version", "")};
}

asio::awaitable<void> stream(std::shared_ptr<EventBus> bus, Versions versions,
                             http::WebSocket& ws) {
  // Subscribed before the hello is made, so nothing published after it
  // can be missed.
  auto rx = bus->subscribe();
  // The first ping is one period after the hello is sent.
  auto first_ping = bus->clock()->monotonic().saturating_add(bus->ping_every());
  if (!co_await ws.send_text(compact(bus->hello(versions.api, versions.engine)))) co_return;
  // Reader and writer share the connection's strand; whichever ends first
  // ends the other.
  co_await qor_async::select(drain(ws), send_events(*bus, rx, ws, first_ping));
}

}  // namespace qor_api::events
