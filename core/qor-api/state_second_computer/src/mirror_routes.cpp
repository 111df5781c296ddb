// The mirror, viewers and role routes: each handler one engine-state call on the
// blocking pool, never on the runtime's workers, as the calls take the
// family record's lock and read the trash and guard files.
#include <utility>

#include "qor/api/http/body.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/api/state_second_computer/engine_reads.hpp"
#include "qor/api/state_second_computer/join_role.hpp"
#include "qor/api/state_second_computer/routes.hpp"
#include "qor/api/state_second_computer/this_mirror.hpp"
#include "qor/async/blocking.hpp"

namespace qor_api::state::second_computer {

namespace {

constexpr std::uint16_t kAccepted = 202;

ApiError no_state() { return ApiError::internal("the engine state is not ready"); }

http::Response json_answer(const nlohmann::json& j, std::uint16_t status = 200) {
  return http::json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

// `call` with the engine state on the blocking pool: its refusal, 500 with
// the failure's text when it ended by one, else what `answer` makes of it.
template <class Call, class Make>
asio::awaitable<server::Answer> on_pool(const server::AppState& app, Call call, Make answer) {
  if (!app.engine) co_return std::unexpected(no_state());
  auto job = [engine = app.engine, call = std::move(call)] { return call(*engine); };
  auto running = qor_async::run_blocking(std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(ApiError::internal(done.error().message()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return answer(std::move(*done));
}

template <class Call>
asio::awaitable<server::Answer> json_call(const server::AppState& app, Call call,
                                          std::uint16_t status = 200) {
  return on_pool(app, std::move(call), [status](auto done) { return json_answer(*done, status); });
}

// The two routes with a body take any JSON value; the call checks its keys.
template <class Call>
asio::awaitable<server::Answer> json_body_call(const server::AppState& app, http::Request& req,
                                               Call call, std::uint16_t status) {
  auto body = co_await http::read_json(req);
  if (!body) co_return std::move(body.error());
  auto with_body = [call = std::move(call), body = std::move(*body)](EngineState& engine) {
    return call(engine, body);
  };
  auto calling = json_call(app, std::move(with_body), status);
  co_return co_await std::move(calling);
}

}  // namespace

asio::awaitable<server::Answer> get_role_options(const server::AppState& app, http::Request&) {
  // A computer not yet in a family has no device: no role is found for it.
  auto engine = app.engine;
  return json_call(app, [engine](const EngineState&) {
    return own_role_options(
        EngineReads(engine, engine->device().value_or(qor_log::ids::DeviceId{})));
  });
}

asio::awaitable<server::Answer> get_viewers(const server::AppState& app, http::Request&) {
  return json_call(app, [](const EngineState& engine) { return viewers_list(engine); });
}

asio::awaitable<server::Answer> get_mirror(const server::AppState& app, http::Request&) {
  return json_call(app, [](const EngineState& engine) { return this_mirror_state(engine); });
}

asio::awaitable<server::Answer> post_copy_now(const server::AppState& app, http::Request&) {
  // A wake alone: the body is not read.
  return on_pool(
      app, [](const EngineState& engine) { return this_mirror_copy_now(engine); },
      [](auto) {
        http::Response accepted;
        accepted.status = kAccepted;
        return accepted;
      });
}

asio::awaitable<server::Answer> get_trash(const server::AppState& app, http::Request&) {
  return json_call(app, [](const EngineState& engine) { return this_mirror_trash(engine); });
}

asio::awaitable<server::Answer> post_restore(const server::AppState& app, http::Request& req) {
  return json_body_call(
      app, req,
      [](const EngineState& engine, const nlohmann::json& body) {
        return this_mirror_restore(engine, body);
      },
      200);
}

asio::awaitable<server::Answer> post_join_role(const server::AppState& app, http::Request& req) {
  return json_body_call(
      app, req,
      [](EngineState& engine, const nlohmann::json& body) { return setup_join_role(engine, body); },
      kAccepted);
}

void add_mirror_routes(server::Router& router) {
  router.route("/api/v1/viewers", {{"GET", get_viewers}});
  router.route("/api/v1/mirror", {{"GET", get_mirror}});
  router.route("/api/v1/mirror/copy-now", {{"POST", post_copy_now}});
  router.route("/api/v1/mirror/trash", {{"GET", get_trash}});
  router.route("/api/v1/mirror/trash/restore", {{"POST", post_restore}});
  router.route("/api/v1/setup/join/role", {{"POST", post_join_role}});
}

}  // namespace qor_api::state::second_computer
