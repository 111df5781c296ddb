// The routes that make a family and show its recovery words: POST
// /api/v1/setup/create, GET /api/v1/setup/recovery-words, POST
// /api/v1/setup/recovery-words/saved and POST
// /api/v1/setup/recovery-words/later, and POST /api/v1/setup/start-over.
#include <atomic>
#include <string>
#include <utility>

#include "family_held.hpp"
#include "no_engine.hpp"
#include "qor/api/fields/fields.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/routes_setup/routes.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/api/server/finish.hpp"
#include "qor/async/blocking.hpp"
#include "qor/state/engine/create.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/text/properties.hpp"
#include "secret_answers.hpp"

namespace qor_api::routes_setup {
namespace {

using qor_state::EngineState;
using server::Answer;

Answer no_store_of(std::expected<nlohmann::json, ApiError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return no_store(*r);
}

std::string body_text(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Clears the creating flag when the create that set it ends, however it
// ends.
class Creating {
 public:
  explicit Creating(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  Creating(const Creating&) = delete;
  Creating& operator=(const Creating&) = delete;
  ~Creating() { flag_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The trouble word of a create's key store failure for the engine
// information answer; a success clears it, a failure that says nothing
// about the key leaves it. A key lost on a computer that never kept a
// library is "lost_new": there is no earlier family whose key went, and
// the page words it so.
void note_trouble(EngineState& engine, const std::expected<nlohmann::json, ApiError>& made) {
  if (made) {
    engine.note_key_trouble(std::nullopt);
  } else if (const auto word = qor_state::key_trouble_of(made.error())) {
    const bool fresh = *word == "lost" && !engine.remembered_folder();
    engine.note_key_trouble_word(fresh ? std::string_view("lost_new") : *word);
  }
}

asio::awaitable<std::expected<nlohmann::json, ApiError>> create_steps(
    std::shared_ptr<EngineState> engine, std::shared_ptr<FirstStartHost> host,
    std::shared_ptr<std::atomic<bool>> creating, std::string family_name, std::string your_name,
    std::string folder) {
  if (auto names = qor_api::fields::validate_names(family_name, your_name); !names) {
    co_return std::unexpected(std::move(names.error()));
  }
  // Lambdas and calls are named before they are awaited: temporaries
  // inside a co_await expression are not safe with every compiler.
  // The family is made in the folder that was checked: with blanks left
  // around it, " /photos" would be a folder under the engine's working
  // folder.
  folder = std::string(qor_text::trim_white_space(folder));
  auto look = [host, trimmed = folder] { return setup_folder_check(trimmed, host->probe()); };
  auto check = co_await qor_async::run_blocking(std::move(look));
  if (!check) co_return std::unexpected(ApiError::internal("the folder check stopped"));
  if (!*check) co_return std::unexpected(std::move(check->error()));
  if (auto refused = qor_api::fields::refuse_folder(**check))
    co_return std::unexpected(std::move(*refused));
  // A start over cut short is finished before anything new is made.
  auto settle = engine->settle_start_over();
  if (auto settled = co_await std::move(settle); !settled) {
    co_return std::unexpected(std::move(settled.error()));
  }

  if (has_family(*engine)) {
    co_return std::unexpected(ApiError::precondition_failed("the family is already created"));
  }
  if (creating->exchange(true)) {
    co_return std::unexpected(
        ApiError::conflict("a family is being created").with_details({{"reason", "running"}}));
  }
  const Creating clear(creating);
  // A create that ended between the look above and the flag.
  if (has_family(*engine)) {
    co_return std::unexpected(ApiError::precondition_failed("the family is already created"));
  }
  // A restore waiting for a family phone would make a second family here.
  {
    auto ending = engine->end_restore_wait();
    if (auto ended = co_await std::move(ending); !ended) {
      co_return std::unexpected(std::move(ended.error()));
    }
  }
  auto op = qor_state::online::create(engine, std::move(family_name), std::move(your_name),
                                      std::move(folder));
  auto made = co_await std::move(op);
  note_trouble(*engine, made);
  co_return made;
}

}  // namespace

void add_family_routes(server::Router& router, HostOf host_of) {
  auto hosts = std::make_shared<const HostOf>(std::move(host_of));
  // One create at a time on this engine.
  auto creating = std::make_shared<std::atomic<bool>>(false);

  auto post_setup_create = [hosts, creating](const server::AppState& app,
                                             http::Request& req) -> asio::awaitable<Answer> {
    auto body = co_await http::read_json_object(req);
    if (!body) co_return std::move(body.error());
    if (!app.engine) co_return std::unexpected(no_engine());
    auto host = (*hosts)(app);
    if (!host) co_return std::unexpected(no_engine());
    std::string family_name = body_text(*body, "family_name");
    std::string your_name = body_text(*body, "your_name");
    std::string folder = body_text(*body, "folder");
    auto steps = create_steps(app.engine, std::move(host), creating, std::move(family_name),
                              std::move(your_name), std::move(folder));
    auto made = co_await server::finish_even_if_dropped(std::move(steps));
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return http::json(made->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };

  auto get_setup_recovery_words = [](const server::AppState& app,
                                     http::Request&) -> asio::awaitable<Answer> {
    if (!app.engine) co_return std::unexpected(no_engine());
    auto show = [engine = app.engine] { return engine->setup_recovery_words(); };
    auto words = co_await qor_async::run_blocking(std::move(show));
    if (!words) co_return std::unexpected(server::task_failure(words.error()));
    if (!*words) co_return std::unexpected(std::move(words->error()));
    auto answer = secret_answer(**words);
    wipe_texts(**words);
    co_return answer;
  };

  auto post_setup_recovery_words_saved = [](const server::AppState& app,
                                            http::Request& req) -> asio::awaitable<Answer> {
    // What the page says about how the words were kept changes nothing,
    // but the request must be JSON.
    auto body = co_await http::read_json_object(req);
    if (!body) co_return std::move(body.error());
    if (!app.engine) co_return std::unexpected(no_engine());
    auto save = app.engine->setup_recovery_words_saved_impl();
    auto saved = co_await server::finish_even_if_dropped(std::move(save));
    co_return no_store_of(std::move(saved));
  };

  auto post_setup_recovery_words_later = [](const server::AppState& app,
                                            http::Request&) -> asio::awaitable<Answer> {
    if (!app.engine) co_return std::unexpected(no_engine());
    co_return no_store(app.engine->setup_recovery_words_later());
  };

  // Runs to its end even when the page drops the request: a start over
  // stopped half-way would have to be settled at the next start.
  auto post_setup_start_over = [](const server::AppState& app,
                                  http::Request& req) -> asio::awaitable<Answer> {
    auto body = co_await http::read_json_object(req);
    if (!body) co_return std::move(body.error());
    if (!app.engine) co_return std::unexpected(no_engine());
    auto steps = app.engine->setup_start_over(std::move(*body));
    auto done = co_await server::finish_even_if_dropped(std::move(steps));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return http::json(done->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };

  router.route("/api/v1/setup/create", {{"POST", post_setup_create}});
  router.route("/api/v1/setup/start-over", {{"POST", post_setup_start_over}});
  router.route("/api/v1/setup/recovery-words", {{"GET", get_setup_recovery_words}});
  router.route("/api/v1/setup/recovery-words/saved", {{"POST", post_setup_recovery_words_saved}});
  router.route("/api/v1/setup/recovery-words/later", {{"POST", post_setup_recovery_words_later}});
}

}  // namespace qor_api::routes_setup
