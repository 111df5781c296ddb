// Handlers take the path's drive id and the body, run their operation on
// the blocking pool and shape the answer. The drive id is handed on as
// sent: the operations look it up among the recorded drives and never make
// a path of it.

#include <memory>
#include <string>
#include <utility>

#include "blocking.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_drives/routes.hpp"
#include "qor/async/task.hpp"
#include "qor/state/drives/drive_trash.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/drives/guard.hpp"
#include "qor/state/drives/make.hpp"
#include "qor/state/drives/remove.hpp"
#include "qor/state/drives/watch.hpp"

namespace qor_api::routes_drives {

namespace {

namespace sm = qor_state::drives;
using errors::ApiError;
using nlohmann::json;
using qor_state::EngineState;
using server::Answer;
using server::AppState;

constexpr std::uint16_t kAccepted = 202;

// Bytes that are not valid UTF-8 are replaced in the output; with nlohmann's default handler
// dump() would throw on them, and one oddly named file could cost the whole answer.
http::Response json_answer(const json& j, std::uint16_t status = 200) {
  return http::json(j.dump(-1, ' ', false, json::error_handler_t::replace), status);
}

// Gives an owned copy, so that the lambdas run on the pool hold nothing of the request. A missing
// id becomes an empty text and is handed on like any other.
std::string drive_of(const http::Request& req) { return std::string(req.param("id").value_or("")); }

// A read: the operation's JSON with 200.
template <class Call>
asio::awaitable<Answer> read_route(const AppState& app, Call call) {
  // A null engine is refused inside blocking(), so the read routes need no check of their own.
  auto running = blocking(app, std::move(call));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return json_answer(*done);
}

asio::awaitable<Answer> get_mirrors(const AppState& app, http::Request&) {
  return read_route(app, [](const EngineState& e) { return sm::mirrors_list(e); });
}

asio::awaitable<Answer> get_removable(const AppState& app, http::Request&) {
  return read_route(app, [](const EngineState& e) { return sm::mirrors_removable(e); });
}

asio::awaitable<Answer> get_internal(const AppState& app, http::Request&) {
  return read_route(app, [](const EngineState& e) { return sm::mirrors_second_drives(e); });
}

// Not a coroutine itself: drive_of runs at once, and the lambda carries the id into read_route's
// coroutine.
asio::awaitable<Answer> get_trash(const AppState& app, http::Request& req) {
  return read_route(
      app, [drive = drive_of(req)](const EngineState& e) { return sm::mirror_trash(e, drive); });
}

// Open to a Viewer as well, who gets {"triggered": false} where the drive routes refuse with 403.
asio::awaitable<Answer> get_guard(const AppState& app, http::Request&) {
  return read_route(app, [](const EngineState& e) { return sm::guard_state(e); });
}

// Makes the drive a backup drive, then starts its first copy as a job. The answer carries the new
// mirror id and does not wait for the copy.
asio::awaitable<Answer> post_mirrors(const AppState& app, http::Request& req,
                                     std::shared_ptr<const RunCall> call) {
  auto body = co_await http::read_json_object(req);
  // This error converts to an Answer by itself, so it is returned bare, while the operations'
  // ApiErrors go through std::unexpected.
  if (!body) co_return std::move(body.error());
  // Checked before mirror_make changes anything: otherwise a drive could be made a backup drive
  // with no job store to start its first copy in.
  if (!app.jobs) co_return std::unexpected(ApiError::internal("the job store is not ready"));
  // Shared, so that moving or copying the lambda never copies the document.
  auto doc = std::make_shared<const json>(std::move(*body));
  auto make = [doc](const EngineState& e) { return sm::mirror_make(e, *doc); };
  auto running = blocking(app, std::move(make));
  auto made = co_await std::move(running);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto ex = co_await asio::this_coro::executor;
  const std::string id = made->id;
  auto job = start_copy_job(app, ex, std::move(made->first_run), *call);
  co_return json_answer(json{{"job", std::move(job)}, {"mirror_id", id}}, kAccepted);
}

// The refusals come from mirror_copy_now, before a job exists: a drive not plugged in or already
// being copied to gives 409, a triggered guard 423. Only a prepared run reaches start_copy_job.
asio::awaitable<Answer> post_copy_now(const AppState& app, http::Request& req,
                                      std::shared_ptr<const RunCall> call) {
  if (!app.jobs) co_return std::unexpected(ApiError::internal("the job store is not ready"));
  auto prepare = [drive = drive_of(req)](const EngineState& e) {
    return sm::mirror_copy_now(e, drive);
  };
  auto running = blocking(app, std::move(prepare));
  auto prepared = co_await std::move(running);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto ex = co_await asio::this_coro::executor;
  auto job = start_copy_job(app, ex, std::move(*prepared), *call);
  co_return json_answer(json{{"job", std::move(job)}}, kAccepted);
}

// Unlike a copy, the restore is awaited in full, and its job is entered in the store only after it
// has succeeded. A refused restore therefore leaves no job behind.
asio::awaitable<Answer> post_restore(const AppState& app, http::Request& req) {
  const std::string drive = drive_of(req);
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  if (!app.jobs) co_return std::unexpected(ApiError::internal("the job store is not ready"));
  auto doc = std::make_shared<const json>(std::move(*body));
  auto restore = [doc, drive](const EngineState& e) { return sm::mirror_restore(e, drive, *doc); };
  auto running = blocking(app, std::move(restore));
  auto restored = co_await std::move(running);
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  // A job the page reads like any other, done before the answer leaves.
  const auto& items = (*restored)["restored"];
  // The total is the number of restored entries, so two entries give 2, and anything but an array
  // gives 0. It has to be read before the next line, which moves away the document that items
  // refers into.
  const auto started = app.jobs->start("mirror_restore", items.is_array() ? items.size() : 0);
  app.jobs->finish(started.id, std::move(*restored));
  // started is the job as it was before finish, so the store is asked again to show it done with
  // its result. If the store no longer has it, the answer falls back to started.
  const auto job = app.jobs->get(started.id).value_or(started);
  co_return json_answer(json{{"job", job.to_json()}}, kAccepted);
}

// A copy still running to the drive ends with the outcome "cancelled", and what it has copied
// stays there. Removing the same drive a second time gives 404.
asio::awaitable<Answer> delete_mirror(const AppState& app, http::Request& req) {
  auto remove = [drive = drive_of(req)](const EngineState& e) {
    return sm::mirror_remove(e, drive);
  };
  auto running = blocking(app, std::move(remove));
  auto removed = co_await std::move(running);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return http::no_content();
}

// Spawned detached, so it shares ownership of the engine and takes the drive ids by value. Nobody
// waits for the look, hence its result is dropped.
asio::awaitable<void> check_drives(std::shared_ptr<const EngineState> engine,
                                   std::vector<std::string> now = {}) {
  auto look = [engine, now = std::move(now)] { sm::usb_check(*engine, now); };
  [[maybe_unused]] auto looked = co_await qor_async::run_blocking(std::move(look));
}

asio::awaitable<Answer> post_guard_resolve(const AppState& app, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  const auto action = body->is_object() ? body->find("action") : body->end();
  // The order of the tests matters: action may be end(), so it is dereferenced only after that is
  // ruled out. The match is exact, so "Continue" is refused with 422 just like a missing action.
  const bool known = body->is_object() && action != body->end() && action->is_string() &&
                     (*action == "continue" || *action == "keep_paused");
  if (!known) {
    co_return std::unexpected(
        ApiError::validation_failed("the action must be continue or keep_paused")
            .with_details(ApiError::validation_fields({{"action", "out_of_range"}})));
  }
  const bool go_on = *action == "continue";
  struct Resolved {
    json answer;
    std::vector<std::string> held;
  };
  // Both steps share one pool task, and the held drives travel back beside the answer. If
  // guard_resolve refuses, the list is dropped with it and no look starts; for "keep_paused" it
  // stays empty.
  auto resolve = [go_on](const EngineState& e) -> std::expected<Resolved, ApiError> {
    // Read before the answer clears them: the drives whose copies waited.
    auto held = go_on ? sm::usb_held_by_guard(e) : std::vector<std::string>{};
    auto answer = sm::guard_resolve(e, go_on);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return Resolved{std::move(*answer), std::move(held)};
  };
  auto running = blocking(app, std::move(resolve));
  auto resolved = co_await std::move(running);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (go_on) {
    // Drives that were held start copying now, not when a copy is next due
    // (up to ten minutes after the stopped one).
    auto ex = co_await asio::this_coro::executor;
    // app.engine cannot be null here, since blocking() would have refused above. Only held is
    // moved out, which leaves the answer whole for the return below.
    qor_async::spawn(ex, check_drives(app.engine, std::move(resolved->held))).detach();
  }
  co_return json_answer(resolved->answer);
}

}  // namespace

// An empty call means the engine's own run_usb; the tests pass their own to hold a pass or make it
// fail.
void add_routes(server::Router& router, RunCall call) {
  if (!call) call = sm::run_usb;
  // One RunCall serves both copy routes. Each request's coroutine takes its own share of the
  // pointer as a parameter, so the call stays alive while the handler is suspended.
  auto runs = std::make_shared<const RunCall>(std::move(call));
  router.route("/api/v1/mirrors",
               {{"GET", get_mirrors}, {"POST", [runs](const AppState& app, http::Request& req) {
                                         return post_mirrors(app, req, runs);
                                       }}});
  router.route("/api/v1/drives/removable", {{"GET", get_removable}});
  router.route("/api/v1/drives/internal", {{"GET", get_internal}});
  router.route("/api/v1/mirrors/{id}/copy-now",
               {{"POST", [runs](const AppState& app, http::Request& req) {
                   return post_copy_now(app, req, runs);
                 }}});
  router.route("/api/v1/mirrors/{id}/trash", {{"GET", get_trash}});
  router.route("/api/v1/mirrors/{id}/trash/restore", {{"POST", post_restore}});
  router.route("/api/v1/mirrors/{id}", {{"DELETE", delete_mirror}});
  router.route("/api/v1/guard", {{"GET", get_guard}});
  router.route("/api/v1/guard/resolve", {{"POST", post_guard_resolve}});
}

// The empty braces become an empty RunCall, which the overload above replaces with run_usb.
void add_routes(server::Router& router) { add_routes(router, {}); }

}  // namespace qor_api::routes_drives
