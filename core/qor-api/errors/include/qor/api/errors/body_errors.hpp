#pragma once
// The error-shape layer: turns the plain-text refusals of body reading
// (no JSON content type, body over the limit, unreadable JSON or JSON of
// the wrong form) into the API's JSON errors. Everything else passes
// unchanged, 405 included.

#include "qor/api/http/message.hpp"

namespace qor_api::body_errors {

// The rewritten answer, or `r` itself.
http::Response rewrite(http::Response r);

http::Handler error_shape(http::Handler inner);

}  // namespace qor_api::body_errors
