// The routes of a join: GET, POST and DELETE /api/v1/setup/join. The join
// itself runs as a task of the engine state's own; the start answers as
// soon as it began, and the page follows it through GET and "setup.join".
#include <string>
#include <utility>

#include "family_held.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/routes_setup/routes.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/async/blocking.hpp"
#include "qor/crypto/links/link.hpp"

namespace qor_api::routes_setup {
namespace {

using qor_state::EngineState;
using server::Answer;

ApiError engine_missing() { return ApiError::internal("the engine state is not ready"); }

ApiError link_refused(std::string_view reason) {
  return ApiError::validation_failed("pair_link").with_details({{"reason", reason}});
}

Answer json_of(std::expected<nlohmann::json, ApiError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return http::json(r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<std::expected<nlohmann::json, ApiError>> join_steps(
    std::shared_ptr<EngineState> engine, std::shared_ptr<FirstStartHost> host,
    nlohmann::json body) {
  // 1, 2. The two texts, then the link.
  auto link_text = EngineState::join_field(body, "pair_link");
  if (!link_text) co_return std::unexpected(std::move(link_text.error()));
  auto folder = EngineState::join_field(body, "folder");
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto link = qor_crypto::qr::PairingLink::parse(*link_text);
  if (!link) co_return std::unexpected(link_refused("not_a_link"));

  // 3. A start over cut short is finished first.
  if (engine->config().app_data && engine->start_over_pending()) {
    auto settle = engine->settle_start_over();
    if (auto settled = co_await std::move(settle); !settled) {
      co_return std::unexpected(std::move(settled.error()));
    }
  }

  // 4. Not on top of a family, nor beside a join that runs.
  if (has_family(*engine)) {
    co_return std::unexpected(
        ApiError::precondition_failed("this computer is already in a family"));
  }
  if (auto live = engine->join_live(); live && live->running()) {
    co_return std::unexpected(ApiError::conflict("a join is running"));
  }

  // 5. A restore waiting for a family phone stops waiting.
  if (auto stopped = engine->cancel_restore_wait(); !stopped) {
    co_return std::unexpected(std::move(stopped.error()));
  }

  // 6. The link's own end.
  if (link->expiry <= engine->config().clock->wall_ms()) {
    co_return std::unexpected(link_refused("expired"));
  }

  // 7-9. The folder: judged as first start judges it, but a refusal such as
  // FAT32 only limits the role this computer may take.
  auto look = [host, text = *folder] { return setup_folder_check(text, host->probe()); };
  auto check = co_await qor_async::run_blocking(std::move(look));
  if (!check) co_return std::unexpected(ApiError::internal("the folder check stopped"));
  if (!*check) co_return std::unexpected(std::move(check->error()));
  const nlohmann::json& judged = **check;
  if (judged.contains("existing_family") && !judged["existing_family"].is_null()) {
    co_return std::unexpected(ApiError::conflict("this folder already holds a family")
                                  .with_details({{"reason", "folder_has_family"}}));
  }
  if (judged.contains("writable") && judged["writable"] == false) {
    co_return std::unexpected(ApiError::validation_failed("folder").with_details(
        ApiError::validation_fields({{"folder", "not_writable"}})));
  }

  // 10.
  auto start = engine->setup_join_real(std::move(*link), std::move(*folder));
  co_return co_await std::move(start);
}

}  // namespace

void add_join_routes(server::Router& router, HostOf host_of) {
  auto hosts = std::make_shared<const HostOf>(std::move(host_of));

  auto get_setup_join = [](const server::AppState& app, http::Request&) -> asio::awaitable<Answer> {
    if (!app.engine) co_return std::unexpected(engine_missing());
    co_return json_of(app.engine->setup_join_status());
  };

  auto post_setup_join = [hosts](const server::AppState& app,
                                 http::Request& req) -> asio::awaitable<Answer> {
    auto body = co_await http::read_json_object(req);
    if (!body) co_return std::move(body.error());
    if (!app.engine) co_return std::unexpected(engine_missing());
    auto host = (*hosts)(app);
    if (!host) co_return std::unexpected(engine_missing());
    auto steps = join_steps(app.engine, std::move(host), std::move(*body));
    auto started = co_await std::move(steps);
    co_return json_of(std::move(started));
  };

  auto delete_setup_join = [](const server::AppState& app,
                              http::Request&) -> asio::awaitable<Answer> {
    if (!app.engine) co_return std::unexpected(engine_missing());
    app.engine->setup_join_cancel();
    co_return http::no_content();
  };

  router.route("/api/v1/setup/join",
               {{"GET", get_setup_join}, {"POST", post_setup_join}, {"DELETE", delete_setup_join}});
}

}  // namespace qor_api::routes_setup
