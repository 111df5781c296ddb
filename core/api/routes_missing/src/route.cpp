/*
 * This connects the restore to the engine and to HTTP. A request has its body read, a RestoreHost
 * is built from the engine, and plan() runs on the blocking pool; only an accepted plan gets a
 * job. The answer is then 202 with that job, while a detached task carries the run and closes the
 * job when it ends. Everything the run needs is moved or shared into that task, because the
 * request is over by then.
 */
#include <optional>
#include <string>

#include "qor/api/http/body.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_missing/restore.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/roles/mirror/fetch_back.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/drives/fetch_back.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_api::routes_missing {
namespace {

using nlohmann::json;

// The run is spawned as a task of its own and joined, so if it ends without a result the job is
// still marked failed and does not stay open. The job store must not be null here;
// post_restore_with checks it.
asio::awaitable<void> job_task(RestorePlan plan, std::shared_ptr<jobs::JobStore> jobs,
                               std::string id) {
  auto ex = co_await asio::this_coro::executor;
  auto runner = qor_async::spawn(ex, run(std::move(plan), jobs, id));
  auto result = co_await runner.join();
  if (result)
    jobs->finish(id, std::move(*result));
  else
    jobs->fail(id, {{"code", "internal"}, {"message", "the restore stopped unexpectedly"}});
}

// The engine's backup drives and the family's other full copies, over the
// node and the library taken with the plan.
class EngineSources final : public RestoreSources {
 public:
  EngineSources(std::shared_ptr<const qor_state::EngineState> state,
                std::optional<qor_net::node::Node> node, std::optional<Library> library)
      : state_(std::move(state)), node_(std::move(node)), library_(std::move(library)) {}
  bool is_photo_home() const override { return qor_state::drives::usb_home(*state_).has_value(); }
  std::pair<std::uint64_t, std::uint64_t> usb_source_counts() const override {
    return qor_state::drives::usb_source_counts(*state_);
  }
  DriveFetch usb_fetch_back_for(const std::set<Hash32>& hashes) override {
    const auto got = qor_state::drives::usb_fetch_back_for(*state_, hashes);
    // Anything the drives left over counts as a failed fetch, so the run will not claim that
    // nobody holds those photos.
    return {got.copied, got.left_over};
  }
  bool has_fetch_sources() const override {
    return node_ && qor_roles::mirror::has_fetch_sources(*node_);
  }
  asio::awaitable<AskReport> ask_sources(std::vector<Hash32> batch) override {
    // Without a node or a library there is nobody to ask: the report is all zeros and carries no
    // error.
    if (!node_ || !library_) co_return AskReport{};
    auto reach = qor_roles::mirror::node_fetch(*node_, *library_, state_->config().clock);
    auto asking = qor_roles::mirror::ask_sources(*reach, batch);
    // The fetcher, the batch and the asking task all live in this coroutine's frame, so they last
    // until the await is done.
    const auto outcome = co_await std::move(asking);
    AskReport report{.fetched = outcome.fetched,
                     .answered = outcome.sources_done,
                     .unreachable = outcome.sources_failed,
                     .error = std::nullopt};
    // Only the last error's message is kept, even when other pulls worked.
    if (outcome.last_error) report.error = outcome.last_error->message();
    co_return report;
  }

 private:
  std::shared_ptr<const qor_state::EngineState> state_;
  std::optional<qor_net::node::Node> node_;
  std::optional<Library> library_;
};

// A refusal from library() does not fail here. It stays inside host.library, and plan() turns it
// into the answer.
std::expected<RestoreHost, ApiError> engine_host(const server::AppState& state) {
  if (!state.engine) return std::unexpected(ApiError::internal("the engine state is not ready"));
  RestoreHost host;
  host.library = state.engine->library();
  host.node_running = state.engine->running_node().has_value();
  host.running = state.engine->missing_restore_flag();
  std::optional<qor_net::node::Node> node;
  if (const auto installed = state.engine->installed_node()) node = installed->node;
  std::optional<Library> library;
  // The sources get their own Library value beside the host's, as the host's is left to the plan.
  if (host.library) library = *host.library;
  host.sources = std::make_shared<EngineSources>(state.engine, std::move(node), std::move(library));
  host.events = state.events;
  return host;
}

}  // namespace

asio::awaitable<server::Answer> post_restore(const server::AppState& state, http::Request& req) {
  // Held in this frame: the call below only starts once awaited, and a
  // function made for the argument alone would be gone by then.
  const HostOf host_of = engine_host;
  co_return co_await post_restore_with(state, req, host_of);
}

asio::awaitable<server::Answer> post_restore_with(const server::AppState& state, http::Request& req,
                                                  const HostOf& host_of) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  auto host = host_of(state);
  if (!host) co_return std::unexpected(host.error());
  if (!state.jobs) co_return std::unexpected(ApiError::internal("the job store is not ready"));
  // plan() takes the body by reference on another thread, so the shared pointer in the lambda
  // keeps it alive. The lambda moves the host out and can therefore run only once.
  auto doc = std::make_shared<const json>(std::move(*body));
  auto make_plan = [h = std::move(*host), doc]() mutable { return plan(std::move(h), *doc); };
  auto planned = co_await qor_async::run_blocking(std::move(make_plan));
  // The outer error means the pool call itself failed and is reported as internal. The inner one
  // is the plan's refusal and is passed on unchanged.
  if (!planned) co_return std::unexpected(ApiError::internal(planned.error().message()));
  if (!*planned) co_return std::unexpected(planned->error());
  // Started after the plan is accepted, so a refused request leaves no job behind. The total is
  // the number of photos to bring back.
  auto job = state.jobs->start("missing_restore", (*planned)->hashes.size());
  auto ex = co_await asio::this_coro::executor;
  // Detached, since nobody here waits for it. The plan moves in with the running flag, which stays
  // set after this handler has answered.
  qor_async::spawn(ex, job_task(std::move(**planned), state.jobs, job.id)).detach();
  co_return http::json(json{{"job", job.to_json()}}.dump(), 202);
}

void add_routes(server::Router& router, HostOf host_of) {
  // post_restore_with keeps a reference to the function across its awaits. Sharing it means copies
  // of the handler all point to the same one.
  auto hosts = std::make_shared<const HostOf>(std::move(host_of));
  router.route("/api/v1/missing/restore",
               {{"POST",
                 [hosts](const server::AppState& state,
                         http::Request& req) -> asio::awaitable<server::Answer> {
                   co_return co_await post_restore_with(state, req, *hosts);
                 }}});
}

void add_routes(server::Router& router) {
  // The engine-backed form of the same path; a router should get one of the two overloads.
  router.route("/api/v1/missing/restore", {{"POST", post_restore}});
}

}  // namespace qor_api::routes_missing
