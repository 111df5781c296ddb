#pragma once
// Reading a request's body, within the limit the body-limit layer set.
// Refusals come back as the plain-text answers an HTTP framework gives
// (415, 413, 400, 422); the error-shape layer turns them into the API's JSON
// errors, so handlers just return them.
//
//   auto body = co_await http::read_json_object(req);
//   if (!body) co_return std::move(body.error());

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/http/message.hpp"

namespace qor_api::http {

// Deeper JSON is refused as unreadable, so that no body can exhaust the
// stack of the code that walks it.
inline constexpr std::size_t kMaxJsonDepth = 128;

asio::awaitable<std::expected<std::string, Response>> read_body(Request& req);

// The one reader of a route's JSON body. Needs Content-Type
// application/json (or a "+json" type); the body must be one JSON value and
// that value an object: every body of the API is one, and a route that
// looked for its members in an array, a text, null or a number would find
// none and go on as if asked for its defaults.
asio::awaitable<std::expected<nlohmann::json, Response>> read_json_object(Request& req);

// Whether a Content-Type value names JSON.
bool is_json_content_type(std::string_view value);

// The framework-style refusal of JSON of the wrong form (a text where a
// number belongs), for handlers that find it while taking the body apart.
Response wrong_json_form(std::string_view what);

}  // namespace qor_api::http
