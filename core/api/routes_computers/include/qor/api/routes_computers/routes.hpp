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
// The Viewer's routes (403 on any other computer, 412 before a family):
//   GET  /api/v1/viewer               `viewer_state`, 200
//   POST /api/v1/viewer/sync-now      `viewer_sync_now`, 202 without a body
//   GET  /api/v1/viewer/kept          `viewer_kept_json`, 200
//   POST /api/v1/viewer/kept          `viewer_keep`, keeping, 200
//   POST /api/v1/viewer/kept/remove   `viewer_keep`, no longer keeping, 200
//   POST /api/v1/viewer/cache/clear   `viewer_clear_cache`, 200
// The carry routes (the Photo home and a Viewer; take-now the home only):
//   GET  /api/v1/carry                `carry_list`, 200
//   POST /api/v1/carry/take-now       `carry_take_now`, 202 without a body
// A call that ends by a failure answers 500 "internal" with its text.
//
//   qor_api::routes_computers::add_routes(router);   // all of them

#include "qor/api/server/router.hpp"

namespace qor_api::routes_computers {

boost::asio::awaitable<qor_api::server::Answer> post_own_role(const qor_api::server::AppState& app,
                                                              qor_api::http::Request& req);

boost::asio::awaitable<qor_api::server::Answer> get_role_options(
    const qor_api::server::AppState& app, qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> get_viewers(const qor_api::server::AppState& app,
                                                            qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> get_mirror(const qor_api::server::AppState& app,
                                                           qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> post_copy_now(const qor_api::server::AppState& app,
                                                              qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> get_trash(const qor_api::server::AppState& app,
                                                          qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> post_restore(const qor_api::server::AppState& app,
                                                             qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> post_join_role(const qor_api::server::AppState& app,
                                                               qor_api::http::Request& req);

boost::asio::awaitable<qor_api::server::Answer> get_viewer(const qor_api::server::AppState& app,
                                                           qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> post_sync_now(const qor_api::server::AppState& app,
                                                              qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> get_kept(const qor_api::server::AppState& app,
                                                         qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> post_keep(const qor_api::server::AppState& app,
                                                          qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> post_unkeep(const qor_api::server::AppState& app,
                                                            qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> post_cache_clear(
    const qor_api::server::AppState& app, qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> get_carry(const qor_api::server::AppState& app,
                                                          qor_api::http::Request& req);
boost::asio::awaitable<qor_api::server::Answer> post_carry_take_now(
    const qor_api::server::AppState& app, qor_api::http::Request& req);

// The five Viewer paths and the two carry paths, in the order above.
void add_viewer_routes(qor_api::server::Router& router);
// The six mirror and viewers routes, in the order above.
void add_mirror_routes(qor_api::server::Router& router);
// The Viewer's routes, the own role's routes and the mirror and viewers
// routes.
void add_routes(qor_api::server::Router& router);

}  // namespace qor_api::routes_computers
