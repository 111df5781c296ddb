/*
 * Assembles the API's handler chain and serves it on a listening socket. The fixed routes are
 * joined with the caller's extra ones and bound to the state. A request then passes through
 * logging, auth, error shaping and the default body limit before it reaches the routing. The limit
 * is set outside the routing so that a matched route can still replace it with its own.
 */
#include "qor/api/server/server.hpp"

#include "qor/api/errors/body_errors.hpp"
#include "qor/api/server/helpers.hpp"

namespace qor_api::server {
namespace {

using errors::ApiError;

}  // namespace

asio::awaitable<Answer> fallback(const AppState&, http::Request&) {
  co_return std::unexpected(ApiError::not_found("no such route"));
}

// A key that is missing, blank or not visible ASCII counts as no key; only one longer than 200
// bytes after trimming is an error.
std::expected<std::optional<std::string>, ApiError> idempotency_key(const http::Headers& headers) {
  auto raw = headers.get("Idempotency-Key");
  if (!raw || !http::visible_ascii(*raw)) return std::nullopt;
  auto key = trim_blanks(*raw);
  if (key.empty()) return std::nullopt;
  if (key.size() > 200) return std::unexpected(bad_field("Idempotency-Key", "too_long"));
  return std::string(key);
}

http::Handler body_limit(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& req) -> asio::awaitable<http::Response> {
    req.body_limit = http::kDefaultBodyLimit;
    co_return co_await inner(req);
  };
}

http::Handler layered(http::Handler routing, std::shared_ptr<const auth::AuthContext> auth,
                      request_log::LogOptions log) {
  auto h = body_limit(std::move(routing));
  h = errors::body_errors::error_shape(std::move(h));
  h = auth::auth(std::move(auth), std::move(h));
  return request_log::log(std::move(log), std::move(h));
}

http::Handler router(AppState state, std::shared_ptr<const auth::AuthContext> auth,
                     request_log::LogOptions log, Router extra) {
  // The fixed routes come first; an extra route of one of their shapes
  // is refused.
  Router r;
  r.route("/api/v1/events/ticket", {{"POST", post_events_ticket}});
  r.route("/api/v1/events", {{"GET", get_events}});
  r.route("/api/v1/jobs/{id}", {{"GET", get_job}, {"DELETE", delete_job}});
  r.merge(std::move(extra));
  r.fallback(fallback);
  return layered(std::move(r).bind(std::move(state)), std::move(auth), std::move(log));
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, http::Handler api,
                            std::shared_ptr<const auth::AuthContext> auth,
                            http::ServeOptions options, http::Shutdown shutdown) {
  // These answers are built outside the handler chain, so the auth layer does not add its CORS
  // headers and they are added here. The callback keeps its own share of auth, since serve's
  // parameter is a separate owner.
  options.refusal = [auth](std::uint16_t status, std::string_view detail) {
    ApiError e = status == 431
                     ? ApiError::make(431, "too_large", "the request headers are too large")
                 : status == 500 ? ApiError::internal(detail)
                                 : ApiError::bad_request("the request could not be read");
    auto r = e.into_response();
    if (auth) auth::add_cors_headers(*auth, r);
    return r;
  };
  co_await http::serve(std::move(listener), std::move(api), std::move(options),
                       std::move(shutdown));
}

}  // namespace qor_api::server
