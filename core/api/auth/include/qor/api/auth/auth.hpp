#pragma once
// The request-check layer: only requests meant for this listener (exact
// Host), from the engine's own page (exact Origin, when a browser sends
// one) and carrying this run's secret get through. It also answers CORS
// preflights and puts the CORS headers on every answer.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/http/message.hpp"
#include "qor/api/secrets/secrets.hpp"

namespace qor_api::auth {

struct AuthContext {
  std::shared_ptr<const secrets::Secrets> secrets;
  // The one origin whose pages may call the API; none refuses every
  // request that names an origin.
  std::optional<std::string> allowed_origin;
  std::uint16_t port = 0;
};

// The rules, first refusal wins: Host, Origin, then the secret the path
// calls for (none for the event socket, whose handler checks its ticket).
std::expected<void, errors::ApiError> check(const AuthContext& cx, const http::Request& req);

void add_cors_headers(const AuthContext& cx, http::Response& r);

// The raw value of the first `mt` parameter of a query, not decoded.
std::optional<std::string_view> query_param(std::string_view query);

http::Handler auth(std::shared_ptr<const AuthContext> cx, http::Handler inner);

}  // namespace qor_api::auth
