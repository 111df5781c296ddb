#pragma once
// Answers the album and place routes share.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/http/message.hpp"
#include "qor/api/query/query.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/error.hpp"

namespace qor_api::routes_albums::answers {

// Names that are not UTF-8 go out with replacement characters rather than
// failing the whole answer.
inline http::Response plain(const nlohmann::json& j) {
  return http::json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The blocking task that should have answered ended abnormally.
inline errors::ApiError stopped(const qor_async::Error& e) {
  return errors::ApiError::internal(e.message());
}

// The request's Idempotency-Key, for the edits that never run without one.
inline std::expected<std::string, errors::ApiError> required_key(const http::Headers& headers) {
  auto key = server::idempotency_key(headers);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(server::bad_field("Idempotency-Key", "required"));
  return std::move(**key);
}

// The `{id}` segment with its "%" escapes decoded, as a page writes an
// album id's ':'. One that cannot be read names nothing: it is looked up as
// "" and not found.
inline std::string path_id(const http::Request& req) {
  return query::segment(req.param("id").value_or("")).value_or("");
}

}  // namespace qor_api::routes_albums::answers
