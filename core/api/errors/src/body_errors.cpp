#include "qor/api/errors/body_errors.hpp"

#include <string>

#include "qor/api/errors/api_error.hpp"

namespace qor_api::errors::body_errors {

using errors::ApiError;

http::Response rewrite(http::Response r, std::size_t body_limit) {
  if (r.status != 400 && r.status != 413 && r.status != 415 && r.status != 422) return r;
  auto type = r.headers.get("Content-Type");
  if (!type || !http::visible_ascii(*type) || !type->starts_with("text/plain")) return r;
  switch (r.status) {
    case 415:
      return ApiError::bad_request("the body must be JSON with Content-Type application/json")
          .into_response();
    case 413:
      // The limit is the one of the route that refused: 1 MiB by default,
      // 16 MiB for the bulk routes.
      return ApiError::make(
                 413, "too_large",
                 "the request body is over " + std::to_string(body_limit / (1024 * 1024)) + " MiB")
          .into_response();
    default:
      return ApiError::bad_request("the request is not valid: wrong JSON or a wrong value")
          .into_response();
  }
}

http::Handler error_shape(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& req) -> asio::awaitable<http::Response> {
    auto r = co_await inner(req);
    // The routing step has set the route's own limit by now.
    co_return rewrite(std::move(r), req.body_limit);
  };
}

}  // namespace qor_api::errors::body_errors
