/*
 * Every handler checks what the request carries first and the engine pointer after that, so a
 * malformed request is refused the same way whether or not an engine is there. The work itself is
 * packed into a lambda that owns the engine pointer and copies of the checked values, then goes
 * through run_204 or run_json to the blocking pool. Those two helpers turn the engine's answer or
 * refusal into the HTTP answer. A new route should keep that order and capture by value.
 */
#include "qor/api/routes_files/routes.hpp"

#include <charconv>

#include "qor/api/http/body.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/async/blocking.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_files {
namespace {

using errors::ApiError;
using qor_state::EngineState;
using Done = std::expected<void, ApiError>;
using Json = std::expected<nlohmann::json, ApiError>;

ApiError no_state() { return ApiError::internal("the engine state is not ready"); }
ApiError did_not_finish() { return ApiError::internal("the call did not finish"); }

// With the replace handler, bytes that are not valid UTF-8, such as an odd file name, become the
// replacement character. The default handler would throw from dump.
http::Response answer(const nlohmann::json& j) {
  return http::json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// One operation on the blocking pool, answered 204.
template <class Op>
asio::awaitable<Answer> run_204(Op op) {
  // The result has two layers: the outer one says whether the pool finished the call, the inner
  // one is the engine's own answer. Both are tested before anything is unwrapped.
  auto r = co_await qor_async::run_blocking(std::move(op));
  if (!r) co_return std::unexpected(did_not_finish());
  if (!*r) co_return std::unexpected(r->error());
  co_return http::no_content();
}

template <class Op>
asio::awaitable<Answer> run_json(Op op) {
  auto r = co_await qor_async::run_blocking(std::move(op));
  if (!r) co_return std::unexpected(did_not_finish());
  if (!*r) co_return std::unexpected(r->error());
  co_return answer(**r);
}

// A missing key, a value that is not a string and a body that is not an object all give nullopt,
// so callers answer them with one message.
std::optional<std::string> text_at(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Text that does not parse as an Id gives the same nullopt as no text at all.
template <class Id>
std::optional<Id> id_at(const nlohmann::json& body, const char* key) {
  auto text = text_at(body, key);
  if (!text) return std::nullopt;
  auto id = Id::from_str(*text);
  if (!id) return std::nullopt;
  return *id;
}

asio::awaitable<Answer> photo_call(const AppState& state, http::Request& req, bool open) {
  // The hash first, even without a family.
  auto hash = qor_record::ids::Hash32::from_str(req.param("hash").value_or(""));
  if (!hash) co_return std::unexpected(ApiError::bad_request("bad hash"));
  if (!state.engine) co_return std::unexpected(no_state());
  // The hash and the engine pointer are copied in, so the operation does not refer to the request
  // while it runs on another thread.
  auto op = [engine = state.engine, h = *hash, open]() -> Done {
    return open ? engine->open_photo_in_player(h) : engine->reveal_photo(h);
  };
  co_return co_await run_204(std::move(op));
}

}  // namespace

// std::from_chars takes a leading "-" but not a "+", so the plus is taken off by hand: "+5" is
// read as "5".
std::optional<std::int64_t> parse_file_id(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // Without the second test "+-5" would lose its plus and be read as -5. A lone "+" is empty by
  // now and is refused too.
  if (text.empty() || (plus && text.starts_with('-'))) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range sets ec, as for 9223372036854775808. Trailing text only shows in end: "1.0" stops
  // at the dot with v = 1 and no error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

asio::awaitable<Answer> post_photo_open(const AppState& state, http::Request& req) {
  co_return co_await photo_call(state, req, true);
}

asio::awaitable<Answer> post_photo_reveal(const AppState& state, http::Request& req) {
  co_return co_await photo_call(state, req, false);
}

asio::awaitable<Answer> post_folders_open(const AppState& state, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  const auto which = text_at(*body, "which");
  qor_state::FolderTarget target = qor_state::MainFolder{};
  // Nothing to do, since target starts as the main folder. An absent "which" equals none of these
  // words and falls to the last branch.
  if (which == "main") {
  } else if (which == "person") {
    auto person = id_at<qor_record::ids::PersonId>(*body, "person_id");
    if (!person) co_return std::unexpected(ApiError::bad_request("bad person_id"));
    target = qor_state::PersonFolder{*person};
  } else if (which == "device") {
    auto device = id_at<qor_record::ids::DeviceId>(*body, "device_id");
    if (!device) co_return std::unexpected(ApiError::bad_request("bad device_id"));
    target = qor_state::DeviceFolder{*device};
  } else if (which == "camera") {
    auto camera = id_at<qor_record::ids::SourceId>(*body, "camera_id");
    if (!camera) co_return std::unexpected(ApiError::bad_request("bad camera_id"));
    // This branch needs the engine earlier than the others, because the camera's id must first be
    // resolved to a folder target, and that can fail on its own.
    if (!state.engine) co_return std::unexpected(no_state());
    auto found = state.engine->camera_folder_target(*camera);
    if (!found) co_return std::unexpected(found.error());
    target = *found;
  } else {
    co_return std::unexpected(ApiError::bad_request("which is main, person, device or camera"));
  }
  if (!state.engine) co_return std::unexpected(no_state());
  auto op = [engine = state.engine, target]() -> Done { return engine->open_folder(target); };
  co_return co_await run_204(std::move(op));
}

asio::awaitable<Answer> get_files_not_from_a_phone(const AppState& state, http::Request& req) {
  auto page = server::page_of(req.query());
  if (!page) co_return std::unexpected(page.error());
  if (!state.engine) co_return std::unexpected(no_state());
  auto op = [engine = state.engine, p = *page]() -> Json {
    return engine->files_not_from_a_phone(p.offset, p.limit);
  };
  co_return co_await run_json(std::move(op));
}

asio::awaitable<Answer> post_file_not_from_a_phone_reveal(const AppState& state,
                                                          http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  auto text = text_at(*body, "id");
  // Ids travel as JSON strings, so the number 5 is refused while "5" is taken.
  auto id = text ? parse_file_id(*text) : std::nullopt;
  if (!id) co_return std::unexpected(ApiError::bad_request("bad id"));
  if (!state.engine) co_return std::unexpected(no_state());
  auto op = [engine = state.engine, id = *id]() -> Done { return engine->reveal_unknown_file(id); };
  co_return co_await run_204(std::move(op));
}

asio::awaitable<Answer> post_files_not_from_a_phone_take_in(const AppState& state, http::Request&) {
  if (!state.engine) co_return std::unexpected(no_state());
  auto op = [engine = state.engine]() -> Json { return engine->take_in_files_not_from_a_phone(); };
  co_return co_await run_json(std::move(op));
}

// The {hash} segment is what photo_call reads with req.param("hash"), so the two names must stay
// the same.
void add_routes(server::Router& router) {
  router.route("/api/v1/photos/{hash}/open", {{"POST", post_photo_open}});
  router.route("/api/v1/photos/{hash}/reveal", {{"POST", post_photo_reveal}});
  router.route("/api/v1/folders/open", {{"POST", post_folders_open}});
  router.route("/api/v1/files/not-from-a-phone", {{"GET", get_files_not_from_a_phone}});
  router.route("/api/v1/files/not-from-a-phone/reveal",
               {{"POST", post_file_not_from_a_phone_reveal}});
  router.route("/api/v1/files/not-from-a-phone/take-in",
               {{"POST", post_files_not_from_a_phone_take_in}});
}

}  // namespace qor_api::routes_files
