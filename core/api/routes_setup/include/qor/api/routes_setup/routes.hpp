#pragma once
// The first-start routes: GET /api/v1/setup, GET /api/v1/setup/drives,
// POST /api/v1/setup/folder-check, POST /api/v1/setup/finish,
// POST /api/v1/setup/resolve-conflict, the Photo home's
// GET /api/v1/setup/reconnect-code, and the making of a family with its
// recovery words (POST /api/v1/setup/create, GET /api/v1/setup/recovery-words,
// POST /api/v1/setup/recovery-words/saved and .../later), and the join of a
// family (GET, POST and DELETE /api/v1/setup/join), the restore of one
// (GET, POST and DELETE /api/v1/setup/restore) and the recovery key in
// Settings.

#include <functional>
#include <memory>

#include "qor/api/routes_setup/first_start.hpp"
#include "qor/api/server/router.hpp"

namespace qor_api::routes_setup {

// How a handler finds first start's host from what every handler shares;
// none answers 500 "internal".
using HostOf = std::function<std::shared_ptr<FirstStartHost>(const server::AppState&)>;

// The host over the request's engine state (`engine_host`).
HostOf engine_hosts();

// Adds the routes above to `router`.
void add_routes(server::Router& router, HostOf host_of = engine_hosts());

// Adds only the create and recovery words routes (part of `add_routes`);
// they work on the request's engine state, the host gives the folder
// check's probe.
void add_family_routes(server::Router& router, HostOf host_of);

// Adds GET, POST and DELETE /api/v1/setup/join (part of `add_routes`); the
// host gives the folder check's probe.
void add_join_routes(server::Router& router, HostOf host_of);

// Adds GET, POST and DELETE /api/v1/setup/restore (part of `add_routes`);
// the host gives the folder check's probe.
void add_restore_routes(server::Router& router, HostOf host_of);

// Adds GET /api/v1/settings/recovery-key and POST
// /api/v1/settings/recovery-key/replace (part of `add_routes`).
void add_recovery_key_routes(server::Router& router);

}  // namespace qor_api::routes_setup
