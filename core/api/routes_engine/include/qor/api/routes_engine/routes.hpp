#pragma once
// GET /api/v1/engine, /status and /storage, the diagnostics routes, the
// update routes, POST /api/v1/terms/accept and
// GET/PATCH /api/v1/settings.

#include "qor/api/server/router.hpp"

namespace qor_api::routes_engine {

using server::Answer;
using server::AppState;

asio::awaitable<Answer> get_engine(const AppState& state, http::Request& req);
// The status summary, read on the blocking pool.
asio::awaitable<Answer> get_status(const AppState& state, http::Request& req);
// How full the photo folder's disk is, read on the blocking pool.
asio::awaitable<Answer> get_storage(const AppState& state, http::Request& req);
// The Diagnostics screen's three calls, each on the blocking pool.
asio::awaitable<Answer> get_diagnostics(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_own_log_continue(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_diagnostics_report(const AppState& state, http::Request& req);
asio::awaitable<Answer> get_update(const AppState& state, http::Request& req);
asio::awaitable<Answer> get_update_setting(const AppState& state, http::Request& req);
asio::awaitable<Answer> put_update_setting(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_update_install(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_terms_accept(const AppState& state, http::Request& req);
asio::awaitable<Answer> get_settings(const AppState& state, http::Request& req);
asio::awaitable<Answer> patch_settings(const AppState& state, http::Request& req);

// Adds every route above to `router`.
void add_routes(server::Router& router);

}  // namespace qor_api::routes_engine
