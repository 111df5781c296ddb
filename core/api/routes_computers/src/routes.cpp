#include "qor/api/routes_computers/routes.hpp"

#include <utility>

#include "qor/api/http/body.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/state/computers/engine_lower.hpp"

namespace qor_api::routes_computers {

// Runs on the async runtime itself: the lowering waits on other computers
// and on the node's restart, and holds no blocking thread meanwhile.
boost::asio::awaitable<qor_api::server::Answer> post_own_role(const qor_api::server::AppState& app,
                                                              qor_api::http::Request& req) {
  auto body = co_await qor_api::http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  if (!app.engine)
    co_return std::unexpected(errors::ApiError::internal("the engine state is not ready"));
  auto lowering = qor_state::computers::lower_own_role(app.engine, std::move(*body));
  auto lowered = co_await std::move(lowering);
  if (!lowered) co_return std::unexpected(std::move(lowered.error()));
  co_return qor_api::http::json(lowered->dump(), 202);
}

void add_routes(qor_api::server::Router& router) {
  add_viewer_routes(router);
  router.route("/api/v1/this-computer/role", {{"POST", post_own_role}});
  router.route("/api/v1/this-computer/role-options", {{"GET", get_role_options}});
  add_mirror_routes(router);
}

}  // namespace qor_api::routes_computers
