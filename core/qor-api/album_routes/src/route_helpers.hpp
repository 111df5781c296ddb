#pragma once
// Answers the album and place routes share.

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/http/message.hpp"
#include "qor/async/error.hpp"

namespace qor_api::album_routes::answers {

// Names that are not UTF-8 go out with replacement characters rather than
// failing the whole answer.
inline http::Response plain(const nlohmann::json& j) {
  return http::json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The blocking task that should have answered ended abnormally.
inline errors::ApiError stopped(const qor_async::Error& e) {
  return errors::ApiError::internal(e.message());
}

}  // namespace qor_api::album_routes::answers
