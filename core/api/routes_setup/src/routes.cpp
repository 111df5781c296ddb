#include "qor/api/routes_setup/routes.hpp"

#include <string>
#include <utility>

#include "qor/api/http/body.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/async/blocking.hpp"

namespace qor_api::routes_setup {
namespace {

using server::Answer;

// Compact, keys in byte order; text that is not UTF-8 (a family name read
// from a folder) is replaced rather than failing the answer.
http::Response answer(const nlohmann::json& j) {
  return http::json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Answer answer_of(std::expected<nlohmann::json, ApiError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return answer(*r);
}

ApiError no_host() { return ApiError::internal("the engine state is not ready"); }

// A text field of the body: missing, not a string, or a body that is not
// an object all read as "".
std::string text_field(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

HostOf engine_hosts() {
  return [](const server::AppState& state) -> std::shared_ptr<FirstStartHost> {
    if (!state.engine) return nullptr;
    return engine_host(state.engine);
  };
}

void add_routes(server::Router& router, HostOf host_of) {
  add_family_routes(router, host_of);
  add_join_routes(router, host_of);
  add_restore_routes(router, host_of);
  add_recovery_key_routes(router);
  auto hosts = std::make_shared<const HostOf>(std::move(host_of));

  auto get_setup = [hosts](const server::AppState& state,
                           http::Request&) -> asio::awaitable<Answer> {
    const auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(no_host());
    co_return answer(setup_get(*host));
  };
  auto get_setup_drives = [hosts](const server::AppState& state,
                                  http::Request&) -> asio::awaitable<Answer> {
    const auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(no_host());
    // The lister reads every mount, and a hung network mount can hold it:
    // never on the async workers.
    auto list = [host] { return setup_drives(*host); };
    auto r = co_await qor_async::run_blocking(std::move(list));
    if (!r) co_return std::unexpected(ApiError::internal("the drive list stopped"));
    co_return answer(*r);
  };
  auto post_setup_folder_check = [hosts](const server::AppState& state,
                                         http::Request& req) -> asio::awaitable<Answer> {
    auto body = co_await http::read_json_object(req);
    if (!body) co_return std::move(body.error());
    const auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(no_host());
    auto check = [host, path = text_field(*body, "path")] {
      return setup_folder_check(path, host->probe());
    };
    auto r = co_await qor_async::run_blocking(std::move(check));
    if (!r) co_return std::unexpected(ApiError::internal("the folder check stopped"));
    co_return answer_of(std::move(*r));
  };
  auto post_setup_finish = [hosts](const server::AppState& state,
                                   http::Request&) -> asio::awaitable<Answer> {
    const auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(no_host());
    co_return answer_of(setup_finish(*host));
  };
  // The page says which way it left the folder-conflict screen; first
  // start goes on from where it stands either way.
  auto post_setup_resolve_conflict = [hosts](const server::AppState& state,
                                             http::Request& req) -> asio::awaitable<Answer> {
    auto body = co_await http::read_json_object(req);
    if (!body) co_return std::move(body.error());
    const auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(no_host());
    co_return answer(setup_get(*host));
  };
  auto get_reconnect_code = [hosts](const server::AppState& state,
                                    http::Request&) -> asio::awaitable<Answer> {
    const auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(no_host());
    co_return answer_of(reconnect_code(*host));
  };

  router.route("/api/v1/setup", {{"GET", get_setup}});
  router.route("/api/v1/setup/drives", {{"GET", get_setup_drives}});
  router.route("/api/v1/setup/folder-check", {{"POST", post_setup_folder_check}});
  router.route("/api/v1/setup/finish", {{"POST", post_setup_finish}});
  router.route("/api/v1/setup/resolve-conflict", {{"POST", post_setup_resolve_conflict}});
  router.route("/api/v1/reconnect-code", {{"GET", get_reconnect_code}});
}

}  // namespace qor_api::routes_setup
