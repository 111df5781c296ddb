/*
 * Lets a page open the event socket in two steps: one handler issues a ticket from the event bus,
 * the other takes it back from the query string and answers with a WebSocket upgrade. Both answer
 * an internal error when the state holds no bus.
 */
#include <utility>

#include "qor/api/events/bus.hpp"
#include "qor/api/events/stream.hpp"
#include "qor/api/http/websocket.hpp"
#include "qor/api/server/server.hpp"

namespace qor_api::server {
namespace {

using errors::ApiError;

ApiError unauthorized(std::string_view message) {
  return ApiError::make(401, "unauthorized", message);
}

}  // namespace

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  // For "a=1&ticket=x=y" the first pass drops "a=1&" and the second returns "x=y", since only the
  // first '=' splits a pair. A bare "ticket" gives an empty value, not nullopt. The result points
  // into the caller's query text.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

asio::awaitable<Answer> post_events_ticket(const AppState& state, http::Request&) {
  if (!state.events) co_return std::unexpected(ApiError::internal("the event bus is not running"));
  auto ticket = state.events->issue_ticket();
  if (!ticket) {
    co_return std::unexpected(
        ApiError::internal("the operating system gave no random numbers for a ticket"));
  }
  co_return http::json(nlohmann::json{{"ticket", *ticket}}.dump());
}

asio::awaitable<Answer> get_events(const AppState& state, http::Request& req) {
  // Checked before the ticket, so a plain GET does not use one up.
  if (!http::is_websocket_upgrade(req)) {
    co_return std::unexpected(ApiError::bad_request("this address takes only a WebSocket upgrade"));
  }
  auto ticket = query_value(req.query(), "ticket");
  if (!ticket) co_return std::unexpected(unauthorized("missing ticket"));
  if (!state.events) co_return std::unexpected(ApiError::internal("the event bus is not running"));
  // Stays the last check, so that no other refusal here costs the page its ticket.
  if (!state.events->take_ticket(*ticket))
    co_return std::unexpected(unauthorized("wrong or expired ticket"));
  auto versions =
      events::versions_from(state.engine_info ? state.engine_info() : nlohmann::json::object());
  // The lambda owns its copy of the bus pointer and the versions, because it may run after this
  // handler's references are gone.
  co_return http::upgrade([bus = state.events, versions = std::move(versions)](
                              http::WebSocket& ws) { return events::stream(bus, versions, ws); });
}

}  // namespace qor_api::server
