#pragma once
// The first-start routes: GET /api/v1/setup, GET /api/v1/setup/drives,
// POST /api/v1/setup/folder-check, POST /api/v1/setup/finish,
// POST /api/v1/setup/resolve-conflict, and the Photo home's
// GET /api/v1/setup/reconnect-code.

#include <functional>
#include <memory>

#include "qor/api/server/router.hpp"
#include "qor/api/setup/first_start.hpp"

namespace qor_api::setup {

// How a handler finds first start's host from what every handler shares;
// none answers 500 "internal".
using HostOf = std::function<std::shared_ptr<FirstStartHost>(const server::AppState&)>;

// The host over the request's engine state (`engine_host`).
HostOf engine_hosts();

// Adds the routes above to `router`.
void add_routes(server::Router& router, HostOf host_of = engine_hosts());

}  // namespace qor_api::setup
