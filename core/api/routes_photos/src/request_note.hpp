#pragma once
// Private to the library: the photo routes and the media route share it,
// defined once so that both can share a unity batch.

#include <memory>

#include "qor/api/http/message.hpp"
#include "qor/api/request_log/request_log.hpp"

namespace qor_api::routes_photos {

// The request log's note of the request, or a fresh one when it carries
// none.
inline std::shared_ptr<request_log::Note> note_of(const http::Request& req) {
  auto note = req.extensions.get<request_log::Note>();
  return note ? note : std::make_shared<request_log::Note>();
}

}  // namespace qor_api::routes_photos
