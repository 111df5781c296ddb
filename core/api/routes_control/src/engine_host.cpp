// The control routes' host over the engine state. The people and device
// lists and their changes, the folder preview, pairing and the move run
// the engine's operations (qor_state::devices).

#include <utility>

#include "qor/api/routes_control/control_routes.hpp"
#include "qor/state/devices/device_edits.hpp"
#include "qor/state/devices/devices.hpp"
#include "qor/state/devices/folder_preview.hpp"
#include "qor/state/devices/pairing_devices.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_control {

using nlohmann::json;

// The host shares ownership, so a pool job that holds the host also keeps the engine alive. The
// methods dereference `engine_` without a check: it must not be null, which `engine_control_hosts`
// sees to.
EngineControlHost::EngineControlHost(std::shared_ptr<qor_state::EngineState> engine)
    : engine_(std::move(engine)) {}

// `light_read` measures its 250 ms against this clock, so a test clock in the engine's config also
// drives that wait.
qor_clock::SharedClock EngineControlHost::clock() const { return engine_->config().clock; }

// The number belongs with `remember_answer`: `light_read` takes it before a read begins and
// `light_task` hands it back with the result.
std::uint64_t EngineControlHost::memo_generation() const { return engine_->memo_generation(); }

std::optional<json> EngineControlHost::recall_answer(std::string_view key,
                                                     std::int64_t max_age_ms) const {
  return engine_->recall_answer(key, max_age_ms);
}

void EngineControlHost::remember_answer(std::string_view key, json answer,
                                        std::uint64_t generation) {
  engine_->remember_answer(key, std::move(answer), generation);
}

// Plain JSON, with no way to report a refusal; the status route wraps it as a success to fit
// `light_read`.
json EngineControlHost::status() { return engine_->status(); }

Value EngineControlHost::people() { return qor_state::devices::people(*engine_); }

Value EngineControlHost::devices() { return qor_state::devices::devices(*engine_); }

// `id` is a view of a string owned by the caller's job, good for the length of this call.
Value EngineControlHost::update_device(std::string_view id, const json& body) {
  return qor_state::devices::update_device(*engine_, id, body);
}

Value EngineControlHost::remove_device(std::string_view id, std::string_view reason) {
  return qor_state::devices::remove_device(*engine_, id, reason);
}

Value EngineControlHost::storage() { return engine_->storage(); }

Value EngineControlHost::folder_preview(const PreviewQuery& query) {
  // Copied field by field into the engine's own query type: a field added to `PreviewQuery`
  // reaches the engine only when it is named here too.
  return qor_state::devices::folder_preview(*engine_, {.name = query.name,
                                                       .person_id = query.person_id,
                                                       .device_folder = query.device_folder,
                                                       .model = query.model});
}

// The pairing and move methods each ask `engine_pairing` anew and keep nothing in the host. As a
// host is made for each request, nothing about a session could be remembered in one.
Value EngineControlHost::open_pairing() {
  // Held in a local because the operation takes it by reference and it must live until the call
  // returns.
  auto engine = qor_state::devices::engine_pairing(engine_);
  return qor_state::devices::open_pairing(*engine);
}

Value EngineControlHost::pairing_session(std::string_view id) {
  auto engine = qor_state::devices::engine_pairing(engine_);
  return qor_state::devices::pairing_session(*engine, id);
}

// `Done` carries no JSON, so the route answers a success without a body.
Done EngineControlHost::cancel_pairing(std::string_view id) {
  auto engine = qor_state::devices::engine_pairing(engine_);
  return qor_state::devices::cancel_pairing(*engine, id);
}

Value EngineControlHost::reject_pairing(std::string_view id) {
  auto engine = qor_state::devices::engine_pairing(engine_);
  return qor_state::devices::reject_pairing(*engine, id);
}

Value EngineControlHost::confirm_pairing(std::string_view id, const json& body) {
  auto engine = qor_state::devices::engine_pairing(engine_);
  return qor_state::devices::confirm_pairing(*engine, id, body);
}

Value EngineControlHost::move_status() {
  auto engine = qor_state::devices::engine_pairing(engine_);
  return qor_state::devices::move_status(*engine);
}

Value EngineControlHost::open_move() {
  auto engine = qor_state::devices::engine_pairing(engine_);
  return qor_state::devices::open_move(*engine);
}

Value EngineControlHost::cancel_move() {
  auto engine = qor_state::devices::engine_pairing(engine_);
  return qor_state::devices::cancel_move(*engine);
}

json EngineControlHost::cameras_json() { return engine_->cameras_json(); }

Value EngineControlHost::known_cameras_json() { return engine_->known_cameras_json(); }

// A request without a body and one whose body is the JSON value null therefore reach the engine
// alike.
Value EngineControlHost::camera_import(std::string_view id, const std::optional<json>& body) {
  // A null body names nobody: the camera's last answer is used.
  return engine_->camera_import(id, body.value_or(json()));
}

Done EngineControlHost::camera_stop(std::string_view id) { return engine_->camera_stop(id); }

Done EngineControlHost::camera_dismiss(std::string_view id) { return engine_->camera_dismiss(id); }

Done EngineControlHost::camera_open_folder(std::string_view id) {
  return engine_->camera_open_folder(id);
}

// Answers without a family too: it then tells that nothing listens.
Value EngineControlHost::network_diagnostics(bool renew) {
  return engine_->network_diagnostics(renew);
}

// When this is empty, `start_firewall_job` refuses the request before any job is started.
std::optional<std::filesystem::path> EngineControlHost::firewall_helper() const {
  return engine_->config().firewall_helper;
}

std::string EngineControlHost::firewall_step(const std::filesystem::path&,
                                             const std::optional<std::string>&) {
  // A result word, not an error: a job that gets this far is finished with {"result": "failed"}
  // and is not marked as failed itself.
  return "failed";
}

Value EngineControlHost::diagnostics() { return engine_->diagnostics(); }

json EngineControlHost::diagnostics_report() { return engine_->diagnostics_report(); }

Value EngineControlHost::own_log_continue(bool confirm) {
  // The engine takes a JSON body, so the flag is wrapped in one; "confirm" is present as a boolean
  // even when the request left it out.
  return engine_->own_log_continue(json{{"confirm", confirm}});
}

HostOf engine_control_hosts() {
  // Runs once for each request: the hosts are short-lived, the engine behind them is shared.
  return [](const server::AppState& state) -> std::shared_ptr<ControlHost> {
    // `with_host` turns the null into a 500, so a request that comes before the engine is set is
    // refused and not run.
    if (!state.engine) return nullptr;
    return std::make_shared<EngineControlHost>(state.engine);
  };
}

}  // namespace qor_api::routes_control
