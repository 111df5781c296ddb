#pragma once
// How the routes of second computers run their engine-state calls: on the
// blocking pool, never on the runtime's workers, as the calls take the
// family record's lock and read the library's files. A call that ends by a
// failure answers 500 "internal" with its text.

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "qor/api/http/body.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/api/server/router.hpp"
#include "qor/async/blocking.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_computers::pool {

using errors::ApiError;
using qor_state::EngineState;

inline constexpr std::uint16_t kAccepted = 202;

inline ApiError no_state() { return ApiError::internal("the engine state is not ready"); }

inline qor_api::http::Response json_answer(const nlohmann::json& j, std::uint16_t status = 200) {
  return qor_api::http::json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             status);
}

// `call` with the engine state on the blocking pool: its refusal, 500 with
// the failure's text when it ended by one, else what `answer` makes of it.
template <class Call, class Make>
boost::asio::awaitable<qor_api::server::Answer> on_pool(const qor_api::server::AppState& app,
                                                        Call call, Make answer) {
  if (!app.engine) co_return std::unexpected(no_state());
  auto job = [engine = app.engine, call = std::move(call)] { return call(*engine); };
  auto running = qor_async::run_blocking(std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(ApiError::internal(done.error().message()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return answer(std::move(*done));
}

template <class Call>
boost::asio::awaitable<qor_api::server::Answer> json_call(const qor_api::server::AppState& app,
                                                          Call call, std::uint16_t status = 200) {
  return on_pool(app, std::move(call), [status](auto done) { return json_answer(*done, status); });
}

// A route with a body takes any JSON value; the call checks its keys.
template <class Call>
boost::asio::awaitable<qor_api::server::Answer> json_body_call(const qor_api::server::AppState& app,
                                                               qor_api::http::Request& req,
                                                               Call call, std::uint16_t status) {
  auto body = co_await qor_api::http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  auto with_body = [call = std::move(call), body = std::move(*body)](EngineState& engine) {
    return call(engine, body);
  };
  auto calling = json_call(app, std::move(with_body), status);
  co_return co_await std::move(calling);
}

// 202 without a body once the call is done, for a call that only wakes a
// loop.
template <class Call>
boost::asio::awaitable<qor_api::server::Answer> accepted_call(const qor_api::server::AppState& app,
                                                              Call call) {
  return on_pool(app, std::move(call), [](auto) {
    qor_api::http::Response accepted;
    accepted.status = kAccepted;
    return accepted;
  });
}

}  // namespace qor_api::routes_computers::pool
