/*
 * Maps HTTP requests onto calls of the engine state and turns what comes back into JSON, an empty
 * answer or an ApiError. Handlers that take a body parse it first, so a bad body is answered
 * before the engine is looked at. Reads and small changes run directly in the coroutine, while
 * installing an update and patching settings go to the blocking pool and are awaited. The update
 * handlers use static EngineState functions and so work without state.engine; the others refuse
 * when it is null.
 */
#include "qor/api/routes_engine/routes.hpp"

#include "qor/api/http/body.hpp"
#include "qor/async/blocking.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_engine {
namespace {

using errors::ApiError;

// Compact, keys in byte order; text that is not UTF-8 is replaced rather
// than failing the answer.
http::Response answer(const nlohmann::json& j) {
  return http::json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ApiError no_state() { return ApiError::internal("the engine state is not ready"); }

}  // namespace

asio::awaitable<Answer> get_engine(const AppState& state, http::Request&) {
  if (!state.engine) co_return std::unexpected(no_state());
  co_return answer(state.engine->engine_info());
}

asio::awaitable<Answer> get_update(const AppState&, http::Request&) {
  co_return answer(qor_state::EngineState::update_state());
}

asio::awaitable<Answer> get_update_setting(const AppState&, http::Request&) {
  co_return answer(qor_state::EngineState::update_setting());
}

asio::awaitable<Answer> put_update_setting(const AppState&, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  // The reader's error goes back unwrapped, unlike the ApiError values, which need std::unexpected
  // to land on the error side of Answer.
  if (!body) co_return std::move(body.error());
  auto r = qor_state::EngineState::put_update_setting(*body);
  if (!r) co_return std::unexpected(r.error());
  co_return http::no_content();
}

asio::awaitable<Answer> post_update_install(const AppState&, http::Request&) {
  auto r =
      co_await qor_async::run_blocking([] { return qor_state::EngineState::install_update(); });
  // Two results are nested here: the outer one fails when the job gave no result, the inner one
  // when the engine refused. The outer must be tested first, since *r is only valid after it.
  if (!r) co_return std::unexpected(ApiError::internal("the install stopped"));
  if (!*r) co_return std::unexpected(r->error());
  co_return http::no_content();
}

asio::awaitable<Answer> post_terms_accept(const AppState& state, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  if (!state.engine) co_return std::unexpected(no_state());
  auto r = state.engine->accept_terms(*body);
  if (!r) co_return std::unexpected(r.error());
  // Success has two forms: an empty inner value means there is nothing to report, otherwise **r is
  // the JSON to send.
  if (!*r) co_return http::no_content();
  co_return answer(**r);
}

asio::awaitable<Answer> get_settings(const AppState& state, http::Request&) {
  if (!state.engine) co_return std::unexpected(no_state());
  co_return answer(state.engine->settings());
}

asio::awaitable<Answer> patch_settings(const AppState& state, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  if (!state.engine) co_return std::unexpected(no_state());
  // The body goes to the pool behind a shared pointer: with the JSON
  // captured by value inside the co_await's operand, g++ 12 destroyed it
  // twice (seen under ASan).
  auto doc = std::make_shared<const nlohmann::json>(std::move(*body));
  // The job owns copies of both pointers, so it borrows nothing from the coroutine's frame while
  // it runs on another thread.
  auto change = [engine = state.engine, doc] { return engine->patch_settings(*doc); };
  auto r = co_await qor_async::run_blocking(std::move(change));
  if (!r) co_return std::unexpected(ApiError::internal("the change stopped"));
  if (!*r) co_return std::unexpected(r->error());
  co_return answer(**r);
}

void add_routes(server::Router& router) {
  router.route("/api/v1/engine", {{"GET", get_engine}});
  router.route("/api/v1/update", {{"GET", get_update}});
  router.route("/api/v1/update/setting",
               {{"GET", get_update_setting}, {"PUT", put_update_setting}});
  router.route("/api/v1/update/install", {{"POST", post_update_install}});
  router.route("/api/v1/terms/accept", {{"POST", post_terms_accept}});
  router.route("/api/v1/settings", {{"GET", get_settings}, {"PATCH", patch_settings}});
}

}  // namespace qor_api::routes_engine
