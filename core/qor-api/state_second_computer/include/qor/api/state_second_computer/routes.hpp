#pragma once
// The route that lowers this computer's own role: POST
// /api/v1/this-computer/role with {"role": …}, answered 202 with
// {"role", "state": "done"} once the node runs in the new role, or with the
// refusal of `lower_own_role` in the API's error shape.
//
//   second_computer::add_routes(router);

#include "qor/api/server/router.hpp"

namespace qor_api::state::second_computer {

asio::awaitable<server::Answer> post_own_role(const server::AppState& app, http::Request& req);
void add_routes(server::Router& router);

}  // namespace qor_api::state::second_computer
