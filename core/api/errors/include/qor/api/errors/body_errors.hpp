#pragma once
// The error-shape layer: turns the plain-text refusals of body reading
// (no JSON content type, body over the limit, unreadable JSON or JSON of
// the wrong form) into the API's JSON errors. Everything else passes
// unchanged, 405 included.

#include <cstddef>

#include "qor/api/http/message.hpp"

namespace qor_api::errors::body_errors {

// The rewritten answer, or `r` itself; `body_limit` is the limit that the
// request was read with (whole MiB).
http::Response rewrite(http::Response r, std::size_t body_limit = http::kDefaultBodyLimit);

http::Handler error_shape(http::Handler inner);

}  // namespace qor_api::errors::body_errors
