#pragma once
// GET /api/v1/engine, the update routes, POST /api/v1/terms/accept and
// GET/PATCH /api/v1/settings. Status, storage and diagnostics are the
// control routes' (routes_control), through the engine host.

#include "qor/api/server/router.hpp"

namespace qor_api::routes_engine {

using server::Answer;
using server::AppState;

asio::awaitable<Answer> get_engine(const AppState& state, http::Request& req);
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
