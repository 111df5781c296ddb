// The control routes: thin adapters that read the path, query or body,
// call one host operation and answer its JSON or its error.

#include <optional>
#include <string>
#include <utility>

#include "qor/api/http/body.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/query/query.hpp"
#include "qor/api/routes_control/control_routes.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/applog/crash.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"

namespace qor_api::routes_control {
namespace {

using nlohmann::json;
using server::Answer;
using server::AppState;

using Op = asio::awaitable<Answer> (*)(std::shared_ptr<ControlHost>, const AppState&,
                                       http::Request&);

// Also the answer when the job store is missing, see `start_firewall_job`.
ApiError no_host() { return ApiError::internal("the engine state is not ready"); }
ApiError unreadable() {
  return ApiError::bad_request("the request is not valid: wrong JSON or a wrong value");
}
ApiError not_finished() { return ApiError::internal("the call did not finish"); }
ApiError firewall_busy() { return ApiError::conflict("a firewall fix is already running"); }

// Compact; text that is not UTF-8 (a name read from a folder) is replaced
// rather than failing the answer.
http::Response answer(const json& j, std::uint16_t status = 200) {
  return http::json(j.dump(-1, ' ', false, json::error_handler_t::replace), status);
}

// `status` applies to a success alone. With 201, an opened pairing answers 201, while a refusal
// keeps the status of its own error.
Answer answer_of(Value r, std::uint16_t status = 200) {
  if (!r) return std::unexpected(std::move(r.error()));
  return answer(*r, status);
}

// For operations that have nothing to tell but success.
Answer empty_of(const Done& r) {
  if (!r) return std::unexpected(r.error());
  return http::no_content();
}

// The `{id}` segment with its "%" escapes decoded; a broken escape or bytes
// that are not UTF-8 make the path unreadable.
std::expected<std::string, ApiError> path_id(const http::Request& req) {
  // A route without the parameter is treated like one with an empty segment. For a decoded
  // example, "cam%201" gives "cam 1", while "%zz" is a broken escape.
  auto id = query::segment(req.param("id").value_or(""));
  if (!id) return std::unexpected(unreadable());
  return std::move(*id);
}

// `hosts` is taken by value so that the coroutine frame keeps the factory alive. `state` and `req`
// are references and must outlive the whole operation.
asio::awaitable<Answer> with_host(std::shared_ptr<const HostOf> hosts, Op op, const AppState& state,
                                  http::Request& req) {
  auto host = (*hosts)(state);
  // Checked here once, so the operations below use their host without a test for null.
  if (!host) co_return std::unexpected(no_host());
  co_return co_await op(std::move(host), state, req);
}

server::RouteHandler handler(const std::shared_ptr<const HostOf>& hosts, Op op) {
  // Both captures are copies: the handler stays in the router long after `add_routes` has
  // returned.
  return [hosts, op](const AppState& state, http::Request& req) {
    return with_host(hosts, op, state, req);
  };
}

// A host operation on the blocking pool; a failed pool task is "the call
// did not finish".
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, ApiError>> on_pool(F fn) {
  // When `fn` itself returns a `Value` or `Done`, the result is nested: the outer error means the
  // pool task failed, the inner one that the host refused. Callers test the outer here and leave
  // the inner to `answer_of` or `empty_of`.
  auto r = co_await qor_async::run_blocking(std::move(fn));
  // The pool's own text is dropped here; `light_task` and `network_diagnostics` call the pool
  // directly and pass it on.
  if (!r) co_return std::unexpected(not_finished());
  co_return std::move(*r);
}

// --- light reads

using LightResult = std::expected<json, ApiError>;

// Owns everything it uses, since it is detached and may go on after the request was answered from
// the memo.
asio::awaitable<void> light_task(std::shared_ptr<ControlHost> host, std::string key,
                                 std::uint64_t generation, std::function<Value(ControlHost&)> read,
                                 qor_async::oneshot::Sender<LightResult> tx) {
  // `host` is copied, not moved, as it is needed again below to remember the answer.
  auto call = [host, read = std::move(read)] { return read(*host); };
  auto r = co_await qor_async::run_blocking(std::move(call));
  LightResult out;
  // Three endings: the pool task failed, the host refused, or there is JSON. Only the last reaches
  // the memo, so a passing failure does not replace a good remembered answer.
  if (!r) {
    out = std::unexpected(ApiError::internal(r.error().message()));
  } else if (!*r) {
    out = std::unexpected(std::move(r->error()));
  } else {
    // The copy for the memo must be made before the next line moves the JSON out, or an emptied
    // value would be remembered. The generation is the one from before the read, not the current
    // one.
    host->remember_answer(key, **r, generation);
    out = std::move(**r);
  }
  // The request may have stopped waiting; the memo was the point then.
  (void)tx.send(std::move(out));
}

// Two layers again: an error of `got` is the channel's, meaning no result arrived; an error inside
// it is the result of the read.
Answer light_answer(std::expected<LightResult, qor_async::Error> got) {
  if (!got) return std::unexpected(ApiError::internal(got.error().message()));
  return answer_of(std::move(*got));
}

// --- status, people and devices

asio::awaitable<Answer> get_status(std::shared_ptr<ControlHost> host, const AppState&,
                                   http::Request&) {
  // Made outside the co_await: g++ 12 may destroy temporaries of its
  // operand twice.
  std::function<Value(ControlHost&)> read = [](ControlHost& h) -> Value { return h.status(); };
  // The key names the memo entry. Each light route needs its own, as two routes with one key would
  // serve each other's answers.
  std::string key = "status";
  co_return co_await light_read(std::move(host), std::move(key), std::move(read));
}

asio::awaitable<Answer> get_people(std::shared_ptr<ControlHost> host, const AppState&,
                                   http::Request&) {
  // Made outside the co_await: g++ 12 may destroy temporaries of its
  // operand twice.
  std::function<Value(ControlHost&)> read = [](ControlHost& h) { return h.people(); };
  std::string key = "people";
  co_return co_await light_read(std::move(host), std::move(key), std::move(read));
}

asio::awaitable<Answer> get_devices(std::shared_ptr<ControlHost> host, const AppState&,
                                    http::Request&) {
  // Made outside the co_await: g++ 12 may destroy temporaries of its
  // operand twice.
  std::function<Value(ControlHost&)> read = [](ControlHost& h) { return h.devices(); };
  std::string key = "devices";
  co_return co_await light_read(std::move(host), std::move(key), std::move(read));
}

asio::awaitable<Answer> patch_device(std::shared_ptr<ControlHost> host, const AppState&,
                                     http::Request& req) {
  // The path is checked before the body, so a bad id is refused without reading the body.
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto body = co_await http::read_json_object(req);
  // The error of `read_json_object` is a finished response, not an `ApiError`, so it is returned
  // as it is and not wrapped in `std::unexpected`. The other handlers with a body do the same.
  if (!body) co_return std::move(body.error());
  // A folder may move on disk and the answer reads the index.
  auto call = [host, id = std::move(*id), body = std::move(*body)] {
    // The job owns both the id and the body, so it holds no reference into the request.
    return host->update_device(id, body);
  };
  auto r = co_await on_pool(std::move(call));
  // Only a failed pool task ends here; a refusal by the host is still inside `*r` and is answered
  // on the next line.
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return answer_of(std::move(*r));
}

asio::awaitable<Answer> delete_device(std::shared_ptr<ControlHost> host, const AppState&,
                                      http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The body is read even for a DELETE, and the removal does not start when it cannot be read.
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  // Stays empty when the body is no object, lacks "reason" or holds another type there: {"reason":
  // 5} goes on with an empty reason and is not refused here.
  std::string reason;
  if (body->is_object()) {
    const auto it = body->find("reason");
    if (it != body->end() && it->is_string()) reason = it->get<std::string>();
  }
  auto call = [host, id = std::move(*id), reason = std::move(reason)] {
    return host->remove_device(id, reason);
  };
  auto r = co_await on_pool(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return answer_of(std::move(*r));
}

asio::awaitable<Answer> get_storage(std::shared_ptr<ControlHost> host, const AppState&,
                                    http::Request&) {
  // Runs inside the request, not on the pool, as the interface does not mark this operation as
  // blocking.
  co_return answer_of(host->storage());
}

asio::awaitable<Answer> get_folder_preview(std::shared_ptr<ControlHost> host, const AppState&,
                                           http::Request& req) {
  // A view into the request. The values taken from it below are strings of their own, so the pool
  // job does not depend on it.
  const std::string_view raw = req.query();
  // Filled by position: name, person_id, device_folder, model. All four have the same type, so a
  // swapped pair would compile and give a wrong preview.
  PreviewQuery q{query::get(raw, "name"), query::get(raw, "person_id"),
                 query::get(raw, "device_folder"), query::get(raw, "model")};
  auto call = [host, q = std::move(q)] { return host->folder_preview(q); };
  auto r = co_await on_pool(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return answer_of(std::move(*r));
}

// --- pairing and the move

asio::awaitable<Answer> post_pairing(std::shared_ptr<ControlHost> host, const AppState&,
                                     http::Request&) {
  // 201, as a success here has opened a new session; the reads and the rejection answer 200.
  co_return answer_of(host->open_pairing(), 201);
}

asio::awaitable<Answer> get_pairing(std::shared_ptr<ControlHost> host, const AppState&,
                                    http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return answer_of(host->pairing_session(*id));
}

asio::awaitable<Answer> delete_pairing(std::shared_ptr<ControlHost> host, const AppState&,
                                       http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // 204 on success, unlike the rejection below, which answers with JSON.
  co_return empty_of(host->cancel_pairing(*id));
}

asio::awaitable<Answer> post_pairing_reject(std::shared_ptr<ControlHost> host, const AppState&,
                                            http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return answer_of(host->reject_pairing(*id));
}

asio::awaitable<Answer> post_pairing_confirm(std::shared_ptr<ControlHost> host, const AppState&,
                                             http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  // The call runs inside the request, so the id and the body can stay in this frame and be passed
  // by reference.
  co_return answer_of(host->confirm_pairing(*id, *body));
}

asio::awaitable<Answer> get_move(std::shared_ptr<ControlHost> host, const AppState&,
                                 http::Request&) {
  co_return answer_of(host->move_status());
}

asio::awaitable<Answer> post_move(std::shared_ptr<ControlHost> host, const AppState&,
                                  http::Request&) {
  // 201 as for a new pairing; cancelling the move answers 200 with JSON, not 204.
  co_return answer_of(host->open_move(), 201);
}

asio::awaitable<Answer> delete_move(std::shared_ptr<ControlHost> host, const AppState&,
                                    http::Request&) {
  co_return answer_of(host->cancel_move());
}

// --- cameras

asio::awaitable<Answer> get_cameras(std::shared_ptr<ControlHost> host, const AppState&,
                                    http::Request&) {
  // The host returns plain JSON here, so there is no error to unpack.
  co_return answer(host->cameras_json());
}

asio::awaitable<Answer> get_cameras_known(std::shared_ptr<ControlHost> host, const AppState&,
                                          http::Request&) {
  // The list of known cameras is marked blocking, unlike the list above, hence the trip through
  // the pool.
  auto call = [host] { return host->known_cameras_json(); };
  auto r = co_await on_pool(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return answer_of(std::move(*r));
}

// No Content-Type: no body (the camera's last answer is used again); the
// JSON type: one JSON value; any other type is refused.
asio::awaitable<std::expected<std::optional<json>, http::Response>> optional_json(
    http::Request& req) {
  // The header decides, not the length of the body: bytes sent without a Content-Type are ignored
  // and count as no body.
  if (!req.headers.get("Content-Type")) co_return std::optional<json>();
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A body that is the JSON value null gives a filled optional holding null, which is distinct
  // from the empty one above until `EngineControlHost::camera_import` merges the two.
  co_return std::optional<json>(std::move(*body));
}

asio::awaitable<Answer> post_camera_import(std::shared_ptr<ControlHost> host, const AppState&,
                                           http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto body = co_await optional_json(req);
  // As with `read_json_object`, the error is already a whole response.
  if (!body) co_return std::move(body.error());
  // `b` keeps the difference between no body and a body on its way to the host.
  auto call = [host, id = std::move(*id), b = std::move(*body)] {
    return host->camera_import(id, b);
  };
  auto r = co_await on_pool(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return answer_of(std::move(*r));
}

asio::awaitable<Answer> post_camera_stop(std::shared_ptr<ControlHost> host, const AppState&,
                                         http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return empty_of(host->camera_stop(*id));
}

asio::awaitable<Answer> post_camera_dismiss(std::shared_ptr<ControlHost> host, const AppState&,
                                            http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return empty_of(host->camera_dismiss(*id));
}

asio::awaitable<Answer> post_camera_open_folder(std::shared_ptr<ControlHost> host, const AppState&,
                                                http::Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Marked blocking, so it goes to the pool, while stopping and dismissing run inside the request.
  auto call = [host, id = std::move(*id)] { return host->camera_open_folder(id); };
  auto r = co_await on_pool(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // `*r` is the host's own `Done`: a refusal to open the folder is answered here, a lost pool task
  // one line above.
  co_return empty_of(*r);
}

// --- the network check and the firewall

asio::awaitable<Answer> network_diagnostics(std::shared_ptr<ControlHost> host, bool renew) {
  // Shared by the GET and the recheck, which differ in `renew` alone.
  auto call = [host, renew] { return host->network_diagnostics(renew); };
  auto r = co_await qor_async::run_blocking(std::move(call));
  // Calls the pool without `on_pool`, so the client gets the text of the pool's failure and not
  // "the call did not finish".
  if (!r) co_return std::unexpected(ApiError::internal(r.error().message()));
  co_return answer_of(std::move(*r));
}

asio::awaitable<Answer> get_network_diagnostics(std::shared_ptr<ControlHost> host, const AppState&,
                                                http::Request&) {
  co_return co_await network_diagnostics(std::move(host), false);
}

asio::awaitable<Answer> post_network_recheck(std::shared_ptr<ControlHost> host, const AppState&,
                                             http::Request&) {
  co_return co_await network_diagnostics(std::move(host), true);
}

// Runs detached from the request, so it takes the host, the store and its inputs by value. It must
// end the job on each path, by `fail` or `finish`, as no other code here does.
asio::awaitable<void> firewall_job(std::shared_ptr<ControlHost> host,
                                   std::shared_ptr<jobs::JobStore> jobs, std::string id,
                                   std::filesystem::path helper,
                                   std::optional<std::string> profile) {
  auto step = [host, helper = std::move(helper), profile = std::move(profile)] {
    return host->firewall_step(helper, profile);
  };
  auto r = co_await qor_async::run_blocking(std::move(step));
  // Only a lost pool task fails the job. Whatever word the step returns, "failed" included, counts
  // as a finished job, so a reader of the job must look at its "result" too.
  if (!r) {
    jobs->fail(id, json{{"code", "internal"}, {"message", r.error().message()}});
    // Without this return the job would be finished right after it was failed, and `*r` would be
    // read though it holds an error.
    co_return;
  }
  jobs->finish(id, json{{"result", std::move(*r)}});
}

// Both firewall routes share the one job kind, so that at most one change
// of the rules runs at a time.
asio::awaitable<Answer> start_firewall_job(std::shared_ptr<ControlHost> host, const AppState& state,
                                           std::optional<std::string> profile) {
  // The refusals come before the job is started. A refusal after the start would leave a job that
  // nothing ends, and later requests would be told that a fix is running.
  const auto helper = host->firewall_helper();
  if (!helper) co_return std::unexpected(ApiError::not_available_headless());
  if (!state.jobs) co_return std::unexpected(no_host());
  auto job = state.jobs->start_unless_running(jobs::kFixFirewall, 1);
  // No job came back, so one of this kind is still running, be it a fix or a narrowing: the client
  // gets a conflict and no second change is queued.
  if (!job) co_return std::unexpected(firewall_busy());
  const auto ex = co_await asio::this_coro::executor;
  // Detached: the request answers at once with the job, and the outcome is written to the store by
  // `firewall_job`. The helper path and the id are copied into the task because this frame ends
  // first.
  qor_async::spawn(ex,
                   firewall_job(std::move(host), state.jobs, job->id, *helper, std::move(profile)))
      .detach();
  // 202, as the change of the rules has only been started; the client learns its result from the
  // job.
  co_return answer(json{{"job", job->to_json()}}, 202);
}

asio::awaitable<Answer> post_fix_firewall(std::shared_ptr<ControlHost> host, const AppState& state,
                                          http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  std::optional<std::string> profile;
  if (body->is_object()) {
    const auto it = body->find("profile");
    if (it != body->end() && it->is_string()) {
      const auto& p = it->get_ref<const std::string&>();
      // An exact match with three words: "private" passes, "Private" or " public" does not. The
      // assignment copies the text, so `profile` no longer depends on the body.
      if (p == "private" || p == "public" || p == "domain") profile = p;
    }
  }
  // A body that is no object, a missing key, a value that is not a string and an unknown word all
  // end here with the same detail. Passing an empty profile on instead would ask for the other
  // operation, the narrowing.
  if (!profile) {
    co_return std::unexpected(
        ApiError::validation_failed("the profile must be private, public or domain")
            .with_details(ApiError::validation_fields({{"profile", "not_allowed_characters"}})));
  }
  co_return co_await start_firewall_job(std::move(host), state, std::move(profile));
}

asio::awaitable<Answer> post_narrow_firewall(std::shared_ptr<ControlHost> host,
                                             const AppState& state, http::Request&) {
  // No profile is what tells `firewall_step` to narrow the rules. The request's body is not read.
  co_return co_await start_firewall_job(std::move(host), state, std::nullopt);
}

// This platform has neither a local-network pane nor a firewall pane to
// open, so every page is refused alike (after the body was checked).
asio::awaitable<Answer> post_open_system_settings(std::shared_ptr<ControlHost>, const AppState&,
                                                  http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  co_return std::unexpected(ApiError::not_available_headless());
}

// --- diagnostics

asio::awaitable<Answer> get_diagnostics(std::shared_ptr<ControlHost> host, const AppState&,
                                        http::Request&) {
  co_return answer_of(host->diagnostics());
}

asio::awaitable<Answer> post_diagnostics_report(std::shared_ptr<ControlHost> host, const AppState&,
                                                http::Request&) {
  // The report is plain JSON that cannot be refused, so it is answered directly with 200.
  co_return answer(host->diagnostics_report());
}

asio::awaitable<Answer> post_own_log_continue(std::shared_ptr<ControlHost> host, const AppState&,
                                              http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  // Only the JSON value true confirms: 1, "true", a missing key or a body that is no object all
  // give false. The test for an object comes first because indexing another kind of value by a key
  // throws.
  const bool confirm = body->is_object() && body->contains("confirm") && (*body)["confirm"] == true;
  // Called with false as well; what an unconfirmed request gets is the host's decision, not this
  // route's.
  co_return answer_of(host->own_log_continue(confirm));
}

// Not an `Op`: it takes no host and is registered without `handler`, so it also answers while the
// engine state is missing.
asio::awaitable<Answer> post_crash_notice(const AppState&, http::Request&) {
  co_return answer(json{{"crashed", qor_applog::crash::take_notice()}});
}

}  // namespace

// With a read of 100 ms the fresh answer goes out. With one of 400 ms and an answer remembered 30
// s ago, the old one goes out at 250 ms and the fresh one enters the memo at 400 ms. If the
// remembered one is 90 s old, the request waits the full 400 ms.
asio::awaitable<Answer> light_read(std::shared_ptr<ControlHost> host, std::string key,
                                   std::function<Value(ControlHost&)> read) {
  // Read before the read starts: a drop of the light answers while it runs
  // then keeps its result out of the memo.
  const std::uint64_t generation = host->memo_generation();
  // Carries one result from the detached task to this request.
  auto [tx, rx] = qor_async::oneshot::channel<LightResult>();
  const auto ex = co_await asio::this_coro::executor;
  // `host` and `key` are copied since both are used again below. The read has a task of its own so
  // that giving up the wait does not end it: a slow read still refreshes the memo for the next
  // request.
  qor_async::spawn(ex, light_task(host, key, generation, std::move(read), std::move(tx))).detach();
  const qor_clock::SharedClock clock = host->clock();
  // Running out of time ends this wait only; the receiver stays usable, and the last line waits on
  // it again.
  auto first = co_await qor_async::timeout(clock, kLightWait, rx.recv());
  // A failure that comes within the wait is answered as a failure: the memo stands in for a slow
  // read, not for a failed one.
  if (first) co_return light_answer(std::move(*first));
  // The age limit is passed on each recall, so an older entry counts as none. Once a kept answer
  // is given, a later failure of the read is not shown to this request.
  if (auto kept = host->recall_answer(key, kLightMaxAgeMs)) co_return answer(*kept);
  // No limit here: with nothing to give instead, the request takes as long as the read.
  co_return light_answer(co_await rx.recv());
}

// Takes the factory as a parameter, so another `ControlHost` can be put behind the same routes.
void add_routes(server::Router& router, HostOf host_of) {
  // One factory shared by the handlers, each of which holds a copy of this pointer.
  const auto hosts = std::make_shared<const HostOf>(std::move(host_of));
  // Captures `hosts` by reference, which is fine only because `h` is used up within this function;
  // `handler` makes the copy that lasts.
  auto h = [&hosts](Op op) { return handler(hosts, op); };

  router.route("/api/v1/status", {{"GET", h(get_status)}});
  router.route("/api/v1/people", {{"GET", h(get_people)}});
  router.route("/api/v1/people/folder-preview", {{"GET", h(get_folder_preview)}});
  router.route("/api/v1/devices", {{"GET", h(get_devices)}});
  // The name in braces must stay "id", as `path_id` asks the request for just that parameter. The
  // same holds for the pairing and camera routes.
  router.route("/api/v1/devices/{id}", {{"PATCH", h(patch_device)}, {"DELETE", h(delete_device)}});
  router.route("/api/v1/storage", {{"GET", h(get_storage)}});

  router.route("/api/v1/pairing", {{"POST", h(post_pairing)}});
  router.route("/api/v1/pairing/{id}", {{"GET", h(get_pairing)}, {"DELETE", h(delete_pairing)}});
  router.route("/api/v1/pairing/{id}/reject", {{"POST", h(post_pairing_reject)}});
  router.route("/api/v1/pairing/{id}/confirm", {{"POST", h(post_pairing_confirm)}});
  router.route("/api/v1/move",
               {{"GET", h(get_move)}, {"POST", h(post_move)}, {"DELETE", h(delete_move)}});

  router.route("/api/v1/cameras", {{"GET", h(get_cameras)}});
  // "known" cannot be taken for a camera id: the routes with an id all have one more segment after
  // it.
  router.route("/api/v1/cameras/known", {{"GET", h(get_cameras_known)}});
  router.route("/api/v1/cameras/{id}/import", {{"POST", h(post_camera_import)}});
  router.route("/api/v1/cameras/{id}/stop", {{"POST", h(post_camera_stop)}});
  router.route("/api/v1/cameras/{id}/dismiss", {{"POST", h(post_camera_dismiss)}});
  router.route("/api/v1/cameras/{id}/open-folder", {{"POST", h(post_camera_open_folder)}});

  router.route("/api/v1/network/diagnostics", {{"GET", h(get_network_diagnostics)}});
  router.route("/api/v1/network/recheck", {{"POST", h(post_network_recheck)}});
  router.route("/api/v1/network/fix-firewall", {{"POST", h(post_fix_firewall)}});
  router.route("/api/v1/network/narrow-firewall", {{"POST", h(post_narrow_firewall)}});
  router.route("/api/v1/network/open-system-settings", {{"POST", h(post_open_system_settings)}});

  router.route("/api/v1/diagnostics", {{"GET", h(get_diagnostics)}});
  router.route("/api/v1/diagnostics/report", {{"POST", h(post_diagnostics_report)}});
  router.route("/api/v1/diagnostics/own-log/continue", {{"POST", h(post_own_log_continue)}});
  // Uses no state: the notice is the process's own.
  router.route("/api/v1/diagnostics/crash-notice", {{"POST", post_crash_notice}});
}

}  // namespace qor_api::routes_control
