// The recovery key in Settings: GET /api/v1/settings/recovery-key and
// POST /api/v1/settings/recovery-key/replace. The replacement carries the
// family's current words in its request: the parsed words are zeroed once
// they have served, whatever the answer (the raw body is zeroed as it is
// parsed).
#include <string>
#include <utility>

#include "no_engine.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/routes_setup/routes.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/api/server/finish.hpp"
#include "qor/async/blocking.hpp"
#include "secret_answers.hpp"

namespace qor_api::routes_setup {
namespace {

using server::Answer;

}  // namespace

void add_recovery_key_routes(server::Router& router) {
  auto get_recovery_key = [](const server::AppState& app,
                             http::Request&) -> asio::awaitable<Answer> {
    if (!app.engine) co_return std::unexpected(no_engine());
    auto look = [engine = app.engine] { return engine->recovery_key_get(); };
    auto got = co_await qor_async::run_blocking(std::move(look));
    if (!got) co_return std::unexpected(server::task_failure(got.error()));
    if (!*got) co_return std::unexpected(std::move(got->error()));
    co_return no_store(**got);
  };

  // Runs to its end even when the page drops the request: a replacement
  // stopped between the key store and the family record would leave the
  // words and the record apart.
  auto post_recovery_key_replace = [](const server::AppState& app,
                                      http::Request& req) -> asio::awaitable<Answer> {
    auto body = co_await http::read_json_object(req);
    if (!body) co_return std::move(body.error());
    if (!app.engine) {
      wipe_texts(*body);
      co_return std::unexpected(no_engine());
    }
    auto steps = app.engine->recovery_key_replace(*body);
    auto replaced = co_await server::finish_even_if_dropped(std::move(steps));
    wipe_texts(*body);
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    co_return no_store(*replaced);
  };

  router.route("/api/v1/settings/recovery-key", {{"GET", get_recovery_key}});
  router.route("/api/v1/settings/recovery-key/replace", {{"POST", post_recovery_key_replace}});
}

}  // namespace qor_api::routes_setup
