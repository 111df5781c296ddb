#pragma once
// The no-place screen's routes: its groups and nearby trips, places given
// by hand, and the on-this-trip answer.

#include <memory>

#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/api/server/server.hpp"
#include "route_helpers.hpp"

namespace qor_api::routes_albums::places {

// GET /api/v1/no-place
asio::awaitable<server::Answer> get_no_place(const std::shared_ptr<AlbumHost>& host,
                                             http::Request& req);
// POST /api/v1/no-place/assign, with a required Idempotency-Key.
asio::awaitable<server::Answer> post_no_place_assign(const std::shared_ptr<AlbumHost>& host,
                                                     http::Request& req);
// POST /api/v1/on-this-trip, with an optional Idempotency-Key.
asio::awaitable<server::Answer> post_on_this_trip(const std::shared_ptr<AlbumHost>& host,
                                                  http::Request& req);

// The GET answer made from one album set.
nlohmann::json no_place_json(const AlbumSet& set);

}  // namespace qor_api::routes_albums::places
