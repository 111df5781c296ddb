#pragma once
// The one event bus of a run: any part of the engine publishes small JSON
// events, every page connection (and the status watcher) receives them.
// Events are hints: a slow receiver loses old events rather than holding
// up a publisher, and learns how many it lost.
//
//   bus->publish("photos.added", wall_ms, {{"count", 3}, {"device_id", id}});
//   auto rx = bus->subscribe();
//   auto r = co_await rx.recv();   // an Event, or Error::lagged(missed)
//
// Tickets let a browser open the event WebSocket, which cannot carry the
// Bearer token: one use each, within 30 s of being issued.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/secrets/random.hpp"
#include "qor/async/broadcast.hpp"
#include "qor/clock/clock.hpp"

namespace qor_api::events {

inline constexpr std::size_t kBusCapacity = 256;
inline constexpr std::chrono::seconds kTicketLife{30};
inline constexpr std::chrono::seconds kPingEvery{30};

// JSON written compactly; text that is not UTF-8 gets replacement
// characters instead of an exception, so that a publish never fails.
std::string compact(const nlohmann::json& j);

// One published event. Its text is made once, at publishing, and every
// connection only puts its own number in.
struct Event {
  std::uint64_t seq = 0;
  std::string type;
  std::int64_t at_ms = 0;
  nlohmann::json data;

  // {"at_ms":…,"data":…,"seq":`seq`,"type":…}, compact, keys in byte order.
  std::string text(std::uint64_t seq) const;

  // The compact text up to the number and after it.
  std::string head;
  std::string tail;
};

using EventPtr = std::shared_ptr<const Event>;
using Receiver = qor_async::broadcast::Receiver<EventPtr>;

class EventBus {
 public:
  explicit EventBus(qor_clock::SharedClock clock, std::size_t capacity = kBusCapacity,
                    secrets::RandomSource random = secrets::system_random);

  // Stamps the next bus number (the first event of a run is 1) and sends;
  // never waits and never fails. With no receiver the event is dropped,
  // its number used all the same.
  void publish(std::string_view type, std::int64_t at_ms, nlohmann::json data);
  // Sees every event published after this call.
  Receiver subscribe() const;

  // The first message of a connection: seq 0, at_ms 0, the versions and
  // the status generation.
  nlohmann::json hello(std::string_view api_version, std::string_view engine_version) const;
  // {"at_ms": now, "type": "ping"}
  nlohmann::json ping() const;

  // "tk_" and 32 hex digits, or the random source's failure: a ticket
  // opens the event stream, so it is never made from a guessable fallback.
  std::expected<std::string, secrets::RandomError> issue_ticket();
  // Whether `ticket` was issued less than 30 s ago and not yet used; it is
  // used up either way.
  bool take_ticket(std::string_view ticket);
  // Tickets issued and neither used nor swept yet.
  std::size_t open_tickets() const;

  // Raised by the status watcher before each "status.changed".
  std::atomic<std::uint64_t>& status_version() { return status_version_; }
  std::uint64_t last_seq() const { return next_seq_.load(); }
  const qor_clock::SharedClock& clock() const { return clock_; }
  std::chrono::nanoseconds ping_every() const { return ping_every_; }
  // For tests of the ping schedule.
  void set_ping_every(std::chrono::nanoseconds d) { ping_every_ = d; }
  // Receivers now subscribed: for tests that publish once a page listens.
  std::size_t subscribers() const { return sender_.receiver_count(); }

 private:
  // With `tickets_mu_` held: drops every ticket 30 s old or older.
  void sweep_locked(qor_clock::MonoTime now);

  qor_clock::SharedClock clock_;
  secrets::RandomSource random_;
  mutable std::mutex tickets_mu_;
  std::map<std::string, qor_clock::MonoTime, std::less<>> tickets_;
  std::mutex publish_mu_;
  std::atomic<std::uint64_t> next_seq_{0};
  std::atomic<std::uint64_t> status_version_{0};
  qor_async::broadcast::Sender<EventPtr> sender_;
  std::chrono::nanoseconds ping_every_ = kPingEvery;
};

}  // namespace qor_api::events
