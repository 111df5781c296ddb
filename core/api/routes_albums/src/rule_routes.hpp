#pragma once
// The rules screen's routes. Every saved change starts the "rule_save" job
// that makes the albums again.

#include <memory>

#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/api/server/server.hpp"
#include "route_helpers.hpp"

namespace qor_api::routes_albums::rule_routes {

// GET /api/v1/rules
asio::awaitable<server::Answer> get_rules(const std::shared_ptr<AlbumHost>& host,
                                          http::Request& req);
// POST /api/v1/rules: 202 {"job", "rule"}.
asio::awaitable<server::Answer> post_rule(const std::shared_ptr<AlbumHost>& host,
                                          const server::AppState& state, http::Request& req);
// PUT /api/v1/rules/{id}: 202 {"job"} for the trip rule, {"job", "rule"}
// for a condition rule.
asio::awaitable<server::Answer> put_rule(const std::shared_ptr<AlbumHost>& host,
                                         const server::AppState& state, http::Request& req);
// DELETE /api/v1/rules/{id}: 202 {"job"}.
asio::awaitable<server::Answer> delete_rule(const std::shared_ptr<AlbumHost>& host,
                                            const server::AppState& state, http::Request& req);
// POST /api/v1/rules/{id}/preview, for the trip rule only.
asio::awaitable<server::Answer> post_rule_preview(const std::shared_ptr<AlbumHost>& host,
                                                  http::Request& req);

}  // namespace qor_api::routes_albums::rule_routes
