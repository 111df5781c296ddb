// The mirror, viewers and role routes: each handler one engine-state call on the
// blocking pool, never on the runtime's workers, as the calls take the
// family record's lock and read the trash and guard files.
#include <utility>

#include "pool_calls.hpp"
#include "qor/api/routes_computers/routes.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/state/computers/engine_reads.hpp"
#include "qor/state/computers/join_role.hpp"
#include "qor/state/computers/this_mirror.hpp"

namespace qor_api::routes_computers {

using pool::json_body_call;
using pool::json_call;
using qor_state::EngineState;
using qor_state::computers::EngineReads;
using qor_state::computers::own_role_options;
using qor_state::computers::setup_join_role;
using qor_state::computers::this_mirror_copy_now;
using qor_state::computers::this_mirror_restore;
using qor_state::computers::this_mirror_state;
using qor_state::computers::this_mirror_trash;
using qor_state::computers::viewers_list;

// Answers requests by handing a lambda to one of three pool helpers: json_call for plain reads,
// accepted_call for the copy request and json_body_call where the request has a JSON body. The
// lambda receives the engine state and returns the result of one state function, from which the
// helper makes the answer. The handlers are plain functions that return the helper's awaitable,
// and add_mirror_routes binds most of them to their paths.
boost::asio::awaitable<qor_api::server::Answer> get_role_options(
    const qor_api::server::AppState& app, qor_api::http::Request&) {
  // A computer not yet in a family has no device: no role is found for it.
  auto engine = app.engine;
  // The engine is captured by value because this function has returned, and its locals are gone,
  // by the time the awaitable runs the lambda. EngineReads is built from that captured handle, so
  // the reference the helper passes in stays unnamed.
  return json_call(app, [engine](const EngineState&) {
    return own_role_options(
        EngineReads(engine, engine->device().value_or(qor_record::ids::DeviceId{})));
  });
}

boost::asio::awaitable<qor_api::server::Answer> get_viewers(const qor_api::server::AppState& app,
                                                            qor_api::http::Request&) {
  return json_call(app, [](const EngineState& engine) { return viewers_list(engine); });
}

boost::asio::awaitable<qor_api::server::Answer> get_mirror(const qor_api::server::AppState& app,
                                                           qor_api::http::Request&) {
  return json_call(app, [](const EngineState& engine) { return this_mirror_state(engine); });
}

// The 202 says only that the request was taken, not that anything has been copied yet.
boost::asio::awaitable<qor_api::server::Answer> post_copy_now(const qor_api::server::AppState& app,
                                                              qor_api::http::Request&) {
  // A wake alone: the body is not read.
  return pool::accepted_call(
      app, [](const EngineState& engine) { return this_mirror_copy_now(engine); });
}

boost::asio::awaitable<qor_api::server::Answer> get_trash(const qor_api::server::AppState& app,
                                                          qor_api::http::Request&) {
  return json_call(app, [](const EngineState& engine) { return this_mirror_trash(engine); });
}

boost::asio::awaitable<qor_api::server::Answer> post_restore(const qor_api::server::AppState& app,
                                                             qor_api::http::Request& req) {
  // The success status is an argument because the same helper also serves the join role, which
  // answers with pool::kAccepted instead of 200.
  return json_body_call(
      app, req,
      [](const EngineState& engine, const nlohmann::json& body) {
        return this_mirror_restore(engine, body);
      },
      200);
}

boost::asio::awaitable<qor_api::server::Answer> post_join_role(const qor_api::server::AppState& app,
                                                               qor_api::http::Request& req) {
  // This lambda takes the engine without const, unlike the others here, so setup_join_role can be
  // given a state it may change.
  return json_body_call(
      app, req,
      [](EngineState& engine, const nlohmann::json& body) { return setup_join_role(engine, body); },
      pool::kAccepted);
}

// The role-options handler is not bound here: it belongs to the own role's routes, which
// add_routes covers. A path or method changed here must also be changed in the header's route
// list.
void add_mirror_routes(qor_api::server::Router& router) {
  router.route("/api/v1/viewers", {{"GET", get_viewers}});
  router.route("/api/v1/mirror", {{"GET", get_mirror}});
  router.route("/api/v1/mirror/copy-now", {{"POST", post_copy_now}});
  router.route("/api/v1/mirror/trash", {{"GET", get_trash}});
  router.route("/api/v1/mirror/trash/restore", {{"POST", post_restore}});
  router.route("/api/v1/setup/join/role", {{"POST", post_join_role}});
}

}  // namespace qor_api::routes_computers
