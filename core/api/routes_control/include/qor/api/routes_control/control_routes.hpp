#pragma once
// The routes the page reads on almost every screen and the thin ones
// behind its other screens: status, people and devices (with renaming and
// removing a device, the storage and the folder preview), pairing and the
// move of the Photo home, the cameras and cards, the network check with
// its firewall repairs, and the diagnostics. What they ask of the engine
// sits behind one interface, `ControlHost`.
//
// Status, people and devices are light reads: the fresh answer when it
// comes within 250 ms, else one remembered within the last minute, else
// the fresh answer whenever it comes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/server/router.hpp"
#include "qor/clock/clock.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_api::routes_control {

using errors::ApiError;
using Value = std::expected<nlohmann::json, ApiError>;
using Done = std::expected<void, ApiError>;

// How long a light read waits for its fresh answer, and the oldest
// remembered answer it may give instead.
inline constexpr std::chrono::milliseconds kLightWait{250};
inline constexpr std::int64_t kLightMaxAgeMs = 60'000;

// The four optional inputs of the folder preview, absent when the query
// lacks them.
struct PreviewQuery {
  std::optional<std::string> name;
  std::optional<std::string> person_id;
  std::optional<std::string> device_folder;
  std::optional<std::string> model;

  bool operator==(const PreviewQuery&) const = default;
};

// The engine's operations these routes call. Those marked blocking run on
// the blocking pool; the others inside the request.
class ControlHost {
 public:
  virtual ~ControlHost() = default;

  // --- the answer memo and its clock
  virtual qor_clock::SharedClock clock() const = 0;
  virtual std::uint64_t memo_generation() const = 0;
  virtual std::optional<nlohmann::json> recall_answer(std::string_view key,
                                                      std::int64_t max_age_ms) const = 0;
  virtual void remember_answer(std::string_view key, nlohmann::json answer,
                               std::uint64_t generation) = 0;

  // --- status, people and devices
  virtual nlohmann::json status() = 0;  // blocking; never fails
  virtual Value people() = 0;           // blocking
  virtual Value devices() = 0;          // blocking
  virtual Value update_device(std::string_view id, const nlohmann::json& body) = 0;  // blocking
  virtual Value remove_device(std::string_view id, std::string_view reason) = 0;     // blocking
  virtual Value storage() = 0;
  virtual Value folder_preview(const PreviewQuery& query) = 0;  // blocking

  // --- pairing and the move of the Photo home
  virtual Value open_pairing() = 0;
  virtual Value pairing_session(std::string_view id) = 0;
  // A session the node no longer holds counts as cancelled.
  virtual Done cancel_pairing(std::string_view id) = 0;
  virtual Value reject_pairing(std::string_view id) = 0;
  virtual Value confirm_pairing(std::string_view id, const nlohmann::json& body) = 0;
  virtual Value move_status() = 0;
  virtual Value open_move() = 0;
  virtual Value cancel_move() = 0;

  // --- cameras and cards
  virtual nlohmann::json cameras_json() = 0;
  virtual Value known_cameras_json() = 0;  // blocking
  // None: the request had no body, and the camera's last answer is used.
  virtual Value camera_import(std::string_view id,
                              const std::optional<nlohmann::json>& body) = 0;  // blocking
  virtual Done camera_stop(std::string_view id) = 0;
  virtual Done camera_dismiss(std::string_view id) = 0;
  virtual Done camera_open_folder(std::string_view id) = 0;  // blocking

  // --- the network check and the diagnostics
  virtual Value network_diagnostics(bool renew) = 0;  // blocking
  virtual std::optional<std::filesystem::path> firewall_helper() const = 0;
  // One firewall change through the helper (a profile: let the engine in
  // on it; none: narrow the rules to what the engine needs); the result
  // word. Blocking.
  virtual std::string firewall_step(const std::filesystem::path& helper,
                                    const std::optional<std::string>& profile) = 0;
  virtual Value diagnostics() = 0;
  virtual nlohmann::json diagnostics_report() = 0;
  virtual Value own_log_continue(bool confirm) = 0;
};

// The host over the engine state. The people and device lists and their
// changes, the folder preview, pairing and the move run the engine's
// operations (qor_state::devices).
class EngineControlHost : public ControlHost {
 public:
  explicit EngineControlHost(std::shared_ptr<qor_state::EngineState> engine);

  qor_clock::SharedClock clock() const override;
  std::uint64_t memo_generation() const override;
  std::optional<nlohmann::json> recall_answer(std::string_view key,
                                              std::int64_t max_age_ms) const override;
  void remember_answer(std::string_view key, nlohmann::json answer,
                       std::uint64_t generation) override;

  nlohmann::json status() override;
  Value people() override;
  Value devices() override;
  Value update_device(std::string_view id, const nlohmann::json& body) override;
  Value remove_device(std::string_view id, std::string_view reason) override;
  Value storage() override;
  Value folder_preview(const PreviewQuery& query) override;

  Value open_pairing() override;
  Value pairing_session(std::string_view id) override;
  Done cancel_pairing(std::string_view id) override;
  Value reject_pairing(std::string_view id) override;
  Value confirm_pairing(std::string_view id, const nlohmann::json& body) override;
  Value move_status() override;
  Value open_move() override;
  Value cancel_move() override;

  nlohmann::json cameras_json() override;
  Value known_cameras_json() override;
  Value camera_import(std::string_view id, const std::optional<nlohmann::json>& body) override;
  Done camera_stop(std::string_view id) override;
  Done camera_dismiss(std::string_view id) override;
  Done camera_open_folder(std::string_view id) override;

  Value network_diagnostics(bool renew) override;
  std::optional<std::filesystem::path> firewall_helper() const override;
  // This platform has no firewall helper to run: always "failed".
  std::string firewall_step(const std::filesystem::path& helper,
                            const std::optional<std::string>& profile) override;
  Value diagnostics() override;
  nlohmann::json diagnostics_report() override;
  Value own_log_continue(bool confirm) override;

  const std::shared_ptr<qor_state::EngineState>& engine() const { return engine_; }

 private:
  std::shared_ptr<qor_state::EngineState> engine_;
};

using HostOf = std::function<std::shared_ptr<ControlHost>(const server::AppState&)>;

// An `EngineControlHost` over the request's engine state; none without one.
HostOf engine_control_hosts();

// The light read of `key`: `read` on the blocking pool in a task of its own
// that remembers a success under the memo generation read before it began;
// the request waits 250 ms for it, then takes a remembered answer of at
// most 60 s, else waits on.
asio::awaitable<server::Answer> light_read(std::shared_ptr<ControlHost> host, std::string key,
                                           std::function<Value(ControlHost&)> read);

// GET /api/v1/status, /people, /devices, /storage, /people/folder-preview;
// PATCH and DELETE /devices/{id}; POST /pairing, GET and DELETE
// /pairing/{id}, POST /pairing/{id}/reject and /confirm; GET, POST and
// DELETE /move; GET /cameras and /cameras/known, POST /cameras/{id}/import,
// /stop, /dismiss and /open-folder; GET /network/diagnostics, POST
// /network/recheck, /fix-firewall, /narrow-firewall and
// /open-system-settings; GET /diagnostics, POST /diagnostics/report,
// /diagnostics/own-log/continue and /diagnostics/crash-notice.
void add_routes(server::Router& router, HostOf host_of = engine_control_hosts());

}  // namespace qor_api::routes_control
