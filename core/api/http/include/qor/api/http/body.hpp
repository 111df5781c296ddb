#pragma once
// Reading a request's body, within the limit the body-limit layer set.
// Refusals come back as the plain-text answers an HTTP framework gives
// (415, 413, 400); the error-shape layer turns them into the API's JSON
// errors, so handlers just return them.
//
//   auto body = co_await http::read_json(req);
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

// Needs Content-Type application/json (or a "+json" type); the body must be
// one JSON value.
asio::awaitable<std::expected<nlohmann::json, Response>> read_json(Request& req);

// Whether a Content-Type value names JSON.
bool is_json_content_type(std::string_view value);

// The framework-style refusal of JSON of the wrong form (a text where a
// number belongs), for handlers that find it while taking the body apart.
Response wrong_json_form(std::string_view what);

}  // namespace qor_api::http
