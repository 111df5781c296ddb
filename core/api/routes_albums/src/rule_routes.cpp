/*
 * Answers the rules requests by handing the work to the album host on a blocking thread and
 * awaiting the result. A handler that takes a body reads it first and shares it with the blocking
 * call; the host's result then comes back in two layers, the outer for the call having been
 * stopped and the inner for the host's own error. Creating, changing or deleting a rule ends in
 * started, which launches the job that remakes the albums, while listing and previewing answer
 * directly.
 */
#include "rule_routes.hpp"

#include "qor/album/rule_json/rules.hpp"
#include "qor/api/http/body.hpp"
#include "qor/async/blocking.hpp"

namespace qor_api::routes_albums::rule_routes {
namespace {

using nlohmann::json;
using server::Answer;

// Clients see this word as the job's "kind".
constexpr std::string_view kJobKind = "rule_save";

// Each lambda is named before it is awaited: g++ 12 destroys a temporary
// awaited in place twice.

// 202 with the job that makes the albums again, and the rule when there is
// one to show.
asio::awaitable<Answer> started(const std::shared_ptr<AlbumHost>& host,
                                const server::AppState& state, json rule) {
  if (!state.jobs) co_return std::unexpected(ApiError::internal("the job store is not ready"));
  auto job = remake_albums_job(co_await asio::this_coro::executor, state.jobs, host, kJobKind);
  json out = {{"job", job.to_json()}};
  // Null stands for no rule to show, and the key is then left out, not sent as null.
  if (!rule.is_null()) out["rule"] = std::move(rule);
  http::Response r = answers::plain(out);
  r.status = 202;
  co_return r;
}

// Lets a handler's lambda hold a pointer to the body, so copying the lambda does not copy the
// document and the body lives as long as the blocking call needs it.
std::shared_ptr<const json> shared(json body) {
  return std::make_shared<const json>(std::move(body));
}

}  // namespace

asio::awaitable<Answer> get_rules(const std::shared_ptr<AlbumHost>& host, http::Request&) {
  auto list = [host] { return host->rule_list(); };
  auto got = co_await qor_async::run_blocking(std::move(list));
  if (!got) co_return std::unexpected(answers::stopped(got.error()));
  if (!*got) co_return std::unexpected(got->error());
  co_return answers::plain(**got);
}

asio::awaitable<Answer> post_rule(const std::shared_ptr<AlbumHost>& host,
                                  const server::AppState& state, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  // The error of the body reader is already an answer, so it is returned without std::unexpected.
  if (!body) co_return std::move(body.error());
  auto doc = shared(std::move(*body));
  auto create = [host, doc] { return host->rule_create(*doc); };
  auto made = co_await qor_async::run_blocking(std::move(create));
  if (!made) co_return std::unexpected(answers::stopped(made.error()));
  if (!*made) co_return std::unexpected(made->error());
  // The first star opens the outer layer, the second the host's result, leaving the rule's JSON to
  // move.
  co_return co_await started(host, state, std::move(**made));
}

asio::awaitable<Answer> put_rule(const std::shared_ptr<AlbumHost>& host,
                                 const server::AppState& state, http::Request& req) {
  const std::string id = answers::path_id(req);
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  auto doc = shared(std::move(*body));
  // The id is captured by value because the call runs on another thread.
  auto change = [host, doc, id] { return host->rule_put(id, *doc); };
  auto put = co_await qor_async::run_blocking(std::move(change));
  if (!put) co_return std::unexpected(answers::stopped(put.error()));
  if (!*put) co_return std::unexpected(put->error());
  co_return co_await started(host, state, std::move(**put));
}

asio::awaitable<Answer> delete_rule(const std::shared_ptr<AlbumHost>& host,
                                    const server::AppState& state, http::Request& req) {
  const std::string id = answers::path_id(req);
  auto remove = [host, id] { return host->rule_delete(id); };
  auto gone = co_await qor_async::run_blocking(std::move(remove));
  if (!gone) co_return std::unexpected(answers::stopped(gone.error()));
  if (!*gone) co_return std::unexpected(gone->error());
  co_return co_await started(host, state, json(nullptr));
}

asio::awaitable<Answer> post_rule_preview(const std::shared_ptr<AlbumHost>& host,
                                          http::Request& req) {
  const std::string id = answers::path_id(req);
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  // Looked at only after the body has been read, so a malformed body is reported before an id that
  // cannot be previewed.
  if (id != qor_album::rule_json::kTripRuleId)
    co_return std::unexpected(ApiError::not_found("no such rule"));
  auto doc = shared(std::move(*body));
  auto preview = [host, doc] { return host->rule_preview(*doc); };
  auto seen = co_await qor_async::run_blocking(std::move(preview));
  if (!seen) co_return std::unexpected(answers::stopped(seen.error()));
  if (!*seen) co_return std::unexpected(seen->error());
  co_return answers::plain(**seen);
}

}  // namespace qor_api::routes_albums::rule_routes
