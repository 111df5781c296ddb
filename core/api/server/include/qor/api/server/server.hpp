#pragma once
// The local API's router with its four layers, outermost first: request
// log, request checks, error shape, body limit. Also the small helpers that
// handlers share.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/api/auth/auth.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/api/http/message.hpp"
#include "qor/api/http/server.hpp"
#include "qor/api/request_log/request_log.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/api/server/router.hpp"

namespace qor_api::server {

// Every path no route has: 404 "not_found" "no such route".
asio::awaitable<Answer> fallback(const AppState& state, http::Request& req);

// The optional Idempotency-Key: none when absent, blank or not visible
// ASCII; trimmed; over 200 bytes refused.
std::expected<std::optional<std::string>, errors::ApiError> idempotency_key(
    const http::Headers& headers);

// 422 "validation_failed" naming one field and its problem word.
inline errors::ApiError bad_field(std::string_view field, std::string_view problem) {
  return errors::ApiError::bad_field(field, problem);
}

// POST /api/v1/events/ticket: {"ticket": …} for opening the event socket.
asio::awaitable<Answer> post_events_ticket(const AppState& state, http::Request& req);
// GET /api/v1/events?ticket=…: the event WebSocket. A request that is no
// upgrade is refused before its ticket is looked at (and so not used up).
asio::awaitable<Answer> get_events(const AppState& state, http::Request& req);
// GET /api/v1/jobs/{id}: the job's JSON.
asio::awaitable<Answer> get_job(const AppState& state, http::Request& req);
// DELETE /api/v1/jobs/{id}: 204 when the job was running and cancellable.
asio::awaitable<Answer> delete_job(const AppState& state, http::Request& req);

// The first raw (not decoded) value of `name` in a query.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name);

// Records the default body limit for the request.
http::Handler body_limit(http::Handler inner);

// The four layers around a routing step.
http::Handler layered(http::Handler routing, std::shared_ptr<const auth::AuthContext> auth,
                      request_log::LogOptions log = {});

// The whole API: every route, the fallback, the layers, the state bound.
// `extra` brings the routes of the parts the engine adds (its state's
// routes); one of a shape the fixed table serves already throws
// std::logic_error, as any route routed twice does.
http::Handler router(AppState state, std::shared_ptr<const auth::AuthContext> auth,
                     request_log::LogOptions log = {}, Router extra = {});

// Serves `api` on the listener; the server's own refusals (unreadable
// requests, oversized headers) get the error shape and CORS headers too.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, http::Handler api,
                            std::shared_ptr<const auth::AuthContext> auth,
                            http::ServeOptions options, http::Shutdown shutdown);

}  // namespace qor_api::server
