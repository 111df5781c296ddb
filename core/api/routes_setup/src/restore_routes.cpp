// The routes of a restore: GET, POST and DELETE /api/v1/setup/restore. A
// restore from a folder that holds the family runs to its end even when
// the page goes (stopped between the take-over and the root's entries, the
// folder would be neither the old family's nor this computer's); a restore
// that waits for a phone answers at once, and the page follows the wait.
#include <string>
#include <utility>

#include "no_engine.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_setup/routes.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/api/server/finish.hpp"
#include "qor/state/engine/restore_live.hpp"
#include "secret_answers.hpp"

namespace qor_api::routes_setup {
namespace {

using qor_state::EngineState;
using server::Answer;

constexpr std::uint16_t kAccepted = 202;

http::Response accepted(const nlohmann::json& j) {
  auto r = http::json(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  r.status = kAccepted;
  return r;
}

}  // namespace

void add_restore_routes(server::Router& router, HostOf host_of) {
  auto hosts = std::make_shared<const HostOf>(std::move(host_of));

  auto get_setup_restore = [](const server::AppState& app,
                              http::Request&) -> asio::awaitable<Answer> {
    if (!app.engine) co_return std::unexpected(no_engine());
    auto live = app.engine->setup_restore_status();
    if (!live) co_return std::unexpected(std::move(live.error()));
    co_return http::json(live->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };

  auto post_setup_restore = [hosts](const server::AppState& app,
                                    http::Request& req) -> asio::awaitable<Answer> {
    auto body = co_await http::read_json_object(req);
    if (!body) co_return std::move(body.error());
    auto host = app.engine && app.jobs ? (*hosts)(app) : nullptr;
    if (!host) {
      wipe_texts(*body);
      co_return std::unexpected(no_engine());
    }
    EngineState::FolderCheck check = [host](const std::string& folder) {
      return setup_folder_check(folder, host->probe());
    };
    auto steps = app.engine->setup_restore(*body, std::move(check));
    auto restored = co_await server::finish_even_if_dropped(std::move(steps));
    wipe_texts(*body);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    // A live restore's answer carries its id; the restore from a folder
    // answers the family it continued, as a finished job.
    if (restored->contains("restore_id")) co_return accepted({{"restore", *restored}});
    const auto job = app.jobs->start("restore", 1);
    app.jobs->finish(job.id, *restored);
    co_return accepted({{"job", app.jobs->get(job.id)->to_json()}});
  };

  auto delete_setup_restore = [](const server::AppState& app,
                                 http::Request&) -> asio::awaitable<Answer> {
    if (!app.engine) co_return std::unexpected(no_engine());
    app.engine->setup_restore_cancel();
    co_return http::no_content();
  };

  router.route(
      "/api/v1/setup/restore",
      {{"GET", get_setup_restore}, {"POST", post_setup_restore}, {"DELETE", delete_setup_restore}});
}

}  // namespace qor_api::routes_setup
