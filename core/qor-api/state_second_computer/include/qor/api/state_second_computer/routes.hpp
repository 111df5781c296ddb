#pragma once
// The routes of second computers. POST /api/v1/this-computer/role with
// {"role": …} lowers this computer's own role, answered 202 with {"role",
// "state": "done"} once the node runs in the new role, or with the refusal
// of `lower_own_role` in the API's error shape. The mirror and viewers
// routes each run one engine-state call on the blocking pool:
//   GET  /api/v1/this-computer/role-options  `own_role_options`, 200
//   GET  /api/v1/viewers              `viewers_list`, 200
//   GET  /api/v1/mirror               `this_mirror_state`, 200
//   POST /api/v1/mirror/copy-now      `this_mirror_copy_now`, 202 without a body
//   GET  /api/v1/mirror/trash         `this_mirror_trash`, 200
//   POST /api/v1/mirror/trash/restore `this_mirror_restore`, 200
//   POST /api/v1/setup/join/role      `setup_join_role`, 202 with the join
// A call that ends by a failure answers 500 "internal" with its text.
//
//   second_computer::add_routes(router);   // all of them

#include "qor/api/server/router.hpp"

namespace qor_api::state::second_computer {

asio::awaitable<server::Answer> post_own_role(const server::AppState& app, http::Request& req);

asio::awaitable<server::Answer> get_role_options(const server::AppState& app, http::Request& req);
asio::awaitable<server::Answer> get_viewers(const server::AppState& app, http::Request& req);
asio::awaitable<server::Answer> get_mirror(const server::AppState& app, http::Request& req);
asio::awaitable<server::Answer> post_copy_now(const server::AppState& app, http::Request& req);
asio::awaitable<server::Answer> get_trash(const server::AppState& app, http::Request& req);
asio::awaitable<server::Answer> post_restore(const server::AppState& app, http::Request& req);
asio::awaitable<server::Answer> post_join_role(const server::AppState& app, http::Request& req);

// The six mirror and viewers routes, in the order above.
void add_mirror_routes(server::Router& router);
// The own role's route and the mirror and viewers routes.
void add_routes(server::Router& router);

}  // namespace qor_api::state::second_computer
