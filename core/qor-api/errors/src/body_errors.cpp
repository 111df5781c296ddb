/*
 * Gives plain-text refusals the API's JSON shape: error_shape awaits the wrapped handler and sends
 * its answer through rewrite, which chooses the new error by status.
 */
#include "qor/api/errors/body_errors.hpp"

#include "qor/api/errors/api_error.hpp"

namespace qor_api::body_errors {

using errors::ApiError;

http::Response rewrite(http::Response r) {
  if (r.status != 400 && r.status != 413 && r.status != 415 && r.status != 422) return r;
  auto type = r.headers.get("Content-Type");
  // An answer already in JSON leaves here unchanged, so a 422 keeps its field list.
  if (!type || !http::visible_ascii(*type) || !type->starts_with("text/plain")) return r;
  switch (r.status) {
    case 415:
      return ApiError::bad_request("the body must be JSON with Content-Type application/json")
          .into_response();
    case 413:
      return ApiError::make(413, "too_large", "the request body is over 1 MiB").into_response();
    // A plain-text 422 comes out as 400, like a 400.
    default:
      return ApiError::bad_request("the request is not valid: wrong JSON or a wrong value")
          .into_response();
  }
}

http::Handler error_shape(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& req) -> asio::awaitable<http::Response> {
    co_return rewrite(co_await inner(req));
  };
}

}  // namespace qor_api::body_errors
