/*
 * Builds each event's text once, numbers it and hands it to the current receivers, and keeps the
 * one-use tickets that open the stream. Publishing and tickets have separate locks, so neither
 * waits for the other. Ticket age is measured on the monotonic clock, so a change of the wall time
 * neither extends nor shortens it.
 */
#include "qor/api/events/bus.hpp"

#include <utility>

#include "qor/api/secrets/ids.hpp"

namespace qor_api::events {
std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `n` is the connection's own number and may differ from the member `seq`. 20 digits hold the
// largest 64-bit value.
std::string Event::text(std::uint64_t n) const {
  std::string out;
  out.reserve(head.size() + 20 + tail.size());
  out += head;
  out += std::to_string(n);
  out += tail;
  return out;
}

EventBus::EventBus(qor_clock::SharedClock clock, std::size_t capacity, secrets::RandomSource random)
    : clock_(std::move(clock)),
      random_(std::move(random)),
      sender_(qor_async::broadcast::channel<EventPtr>(capacity).first) {}

void EventBus::publish(std::string_view type, std::int64_t at_ms, nlohmann::json data) {
  auto ev = std::make_shared<Event>();
  ev->type = std::string(type);
  ev->at_ms = at_ms;
  ev->data = std::move(data);
  // Keys in byte order: at_ms, data, seq, type.
  ev->head = "{\"at_ms\":" + std::to_string(at_ms) + ",\"data\":" + compact(ev->data) + ",\"seq\":";
  // The type passes through JSON too, which quotes and escapes it.
  ev->tail = ",\"type\":" + compact(nlohmann::json(ev->type)) + "}";
  // Numbers and sending order agree only if both happen under one lock.
  std::lock_guard lock(publish_mu_);
  // fetch_add returns the old value, so the first event gets 0 + 1 = 1.
  ev->seq = next_seq_.fetch_add(1) + 1;
  sender_.send(std::move(ev));
}

Receiver EventBus::subscribe() const { return sender_.subscribe(); }

nlohmann::json EventBus::hello(std::string_view api_version,
                               std::string_view engine_version) const {
  return nlohmann::json{{"seq", 0},
                        {"type", "hello"},
                        {"at_ms", 0},
                        {"data",
                         {{"api_version", api_version},
                          {"engine_version", engine_version},
                          {"status_version", status_version_.load()}}}};
}

nlohmann::json EventBus::ping() const {
  return nlohmann::json{{"type", "ping"}, {"at_ms", clock_->wall_ms()}};
}

void EventBus::sweep_locked(qor_clock::MonoTime now) {
  std::erase_if(tickets_,
                [&](const auto& t) { return now.saturating_since(t.second) >= kTicketLife; });
}

std::expected<std::string, secrets::RandomError> EventBus::issue_ticket() {
  auto ticket = secrets::ids::random_credential("tk_", 16, random_);
  // A failed random source leaves before the lock, with no ticket stored.
  if (!ticket) return ticket;
  auto now = clock_->monotonic();
  std::lock_guard lock(tickets_mu_);
  sweep_locked(now);
  tickets_.insert_or_assign(*ticket, now);
  return ticket;
}

bool EventBus::take_ticket(std::string_view ticket) {
  auto now = clock_->monotonic();
  std::lock_guard lock(tickets_mu_);
  // Sweeping first means that a ticket found below is under 30 s old.
  sweep_locked(now);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  // Found and erased under one lock, so two calls with the same ticket cannot both succeed.
  tickets_.erase(it);
  return true;
}

std::size_t EventBus::open_tickets() const {
  std::lock_guard lock(tickets_mu_);
  return tickets_.size();
}

}  // namespace qor_api::events
