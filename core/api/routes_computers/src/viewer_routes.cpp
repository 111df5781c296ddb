// The Viewer's and the carry routes: each handler one engine-state call on the blocking
// pool, as the calls take the family record's lock and read the library's
// files. A body that is not JSON is refused before the engine state sees it.
#include <utility>

#include "pool_calls.hpp"
#include "qor/api/routes_computers/routes.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/state/viewer/kept.hpp"
#include "qor/state/viewer/viewer_home.hpp"

namespace qor_api::routes_computers {

namespace vw = qor_state::viewer;
using qor_state::EngineState;

// The lambda captures nothing and the engine pointer is copied into the job by `on_pool`, so the
// read does not lean on the request once it runs on the pool.
boost::asio::awaitable<qor_api::server::Answer> get_viewer(const qor_api::server::AppState& app,
                                                           qor_api::http::Request&) {
  return pool::json_call(app, [](const EngineState& engine) { return vw::viewer_state(engine); });
}

// `accepted_call` drops the value of the call, so 202 says that the wake was given, not that a
// sync has ended. A refusal by the call still goes out as its error.
boost::asio::awaitable<qor_api::server::Answer> post_sync_now(const qor_api::server::AppState& app,
                                                              qor_api::http::Request&) {
  // A wake alone: the body is not read.
  return pool::accepted_call(app,
                             [](const EngineState& engine) { return vw::viewer_sync_now(engine); });
}

boost::asio::awaitable<qor_api::server::Answer> get_kept(const qor_api::server::AppState& app,
                                                         qor_api::http::Request&) {
  // The engine is taken by non-const reference here, unlike in the other reads of this group, so
  // do not count on this call leaving the state untouched.
  return pool::json_call(app, [](EngineState& engine) { return vw::viewer_kept_json(engine); });
}

boost::asio::awaitable<qor_api::server::Answer> post_keep(const qor_api::server::AppState& app,
                                                          qor_api::http::Request& req) {
  // The parsed body is moved into the pool job, so the reference the lambda gets lives as long as
  // the call. The status is spelled out because `json_body_call` has no default for it.
  return pool::json_body_call(
      app, req,
      [](EngineState& engine, const nlohmann::json& body) {
        return vw::viewer_keep(engine, body, true);
      },
      200);
}

// The same engine call as `post_keep` with the flag turned round, so a change to the body it takes
// touches both routes.
boost::asio::awaitable<qor_api::server::Answer> post_unkeep(const qor_api::server::AppState& app,
                                                            qor_api::http::Request& req) {
  return pool::json_body_call(
      app, req,
      [](EngineState& engine, const nlohmann::json& body) {
        return vw::viewer_keep(engine, body, false);
      },
      200);
}

boost::asio::awaitable<qor_api::server::Answer> post_cache_clear(
    const qor_api::server::AppState& app, qor_api::http::Request&) {
  // The answer waits for the call to return and carries its JSON, unlike the two wakes, which
  // answer without a body.
  return pool::json_call(app,
                         [](const EngineState& engine) { return vw::viewer_clear_cache(engine); });
}

boost::asio::awaitable<qor_api::server::Answer> get_carry(const qor_api::server::AppState& app,
                                                          qor_api::http::Request&) {
  return pool::json_call(app, [](const EngineState& engine) { return vw::carry_list(engine); });
}

boost::asio::awaitable<qor_api::server::Answer> post_carry_take_now(
    const qor_api::server::AppState& app, qor_api::http::Request&) {
  // A wake alone: the body is not read.
  return pool::accepted_call(app,
                             [](const EngineState& engine) { return vw::carry_take_now(engine); });
}

void add_viewer_routes(qor_api::server::Router& router) {
  router.route("/api/v1/viewer", {{"GET", get_viewer}});
  router.route("/api/v1/viewer/sync-now", {{"POST", post_sync_now}});
  // Removal is a POST on a path of its own, not a DELETE here; both directions read a JSON body.
  router.route("/api/v1/viewer/kept", {{"GET", get_kept}, {"POST", post_keep}});
  router.route("/api/v1/viewer/kept/remove", {{"POST", post_unkeep}});
  router.route("/api/v1/viewer/cache/clear", {{"POST", post_cache_clear}});
  router.route("/api/v1/carry", {{"GET", get_carry}});
  router.route("/api/v1/carry/take-now", {{"POST", post_carry_take_now}});
}

}  // namespace qor_api::routes_computers
