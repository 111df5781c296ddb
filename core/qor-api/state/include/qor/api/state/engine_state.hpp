#pragma once
// The engine's one central state. The engine start builds it once, applies
// the builder steps and shares it between the run loop (through the
// engine's calls interface), every background task and every API handler.
//
// The family's live handles sit behind one mutex that is held only to
// clone a handle or to set the first-start step; the one disk write under
// it is the terms record, so that the library cannot be closed in the
// middle of it. Each feature keeps its own state behind a lock of its own.
//
// Stand-ins until their parts land: the family record is the record behind
// a plain mutex, the network node is never running and the sleep guard does
// nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/state/checks.hpp"
#include "qor/api/state/key_store.hpp"
#include "qor/api/state/memo.hpp"
#include "qor/async/watch.hpp"
#include "qor/engine/parts/options.hpp"
#include "qor/engine/parts/state_calls.hpp"
#include "qor/index/fsx/safe_fs.hpp"
#include "qor/index/library/library.hpp"
#include "qor/index/qordir/app_config.hpp"

namespace qor_log::record {
class FamilyRecord;
}

namespace qor_api::state {

using errors::ApiError;
using qor_engine::EngineStateConfig;
using qor_index::library::Library;

inline constexpr std::string_view kTermsVersion = "2026-10-12";
inline constexpr std::string_view kStartOverFile = "start-over.json";
inline constexpr std::uint64_t kPeerAnswerWaitMs = 20'000;
inline constexpr std::uint64_t kSlowLockMs = 200;

// The family record shared by the node and the handlers, under its lock.
struct LockedRecord {
  std::mutex mu;
  std::unique_ptr<qor_log::record::FamilyRecord> record;
};
using SharedRecord = std::shared_ptr<LockedRecord>;

// Keeps the computer awake while work runs. This one does nothing yet.
class SleepGuard {
 public:
  explicit SleepGuard(qor_clock::SharedClock clock) : clock_(std::move(clock)) {}
  void hold(std::string_view) {}
  void release(std::string_view) {}

 private:
  qor_clock::SharedClock clock_;
};

// First-start steps and recovery key states as the byte of `Inner`.
enum class Step : std::uint8_t { family = 0, folder = 1, recovery_key = 2, ready = 3, done = 4 };
std::string_view step_name(Step step);

// What tests cannot cause otherwise.
struct StateSeams {
  // Given to the writer of the terms record and of start-with-computer.json.
  qor_index::fsx::SafeFs::StepHook write_step;
};

class EngineState final : public qor_engine::EngineCalls,
                          public std::enable_shared_from_this<EngineState> {
 public:
  using TermsRecord = std::pair<std::string, std::uint64_t>;

  // Builds every member; starts no task and opens nothing.
  static std::shared_ptr<EngineState> create(EngineStateConfig config, StateSeams seams = {});
  // The engine start's maker.
  static qor_engine::MakeEngineState maker();

  const EngineStateConfig& config() const { return config_; }
  std::uint64_t run_id() const { return run_id_; }
  std::uint64_t peer_answer_wait_ms() const { return kPeerAnswerWaitMs; }

  // --- live handles
  // The running node, else 412 "no family yet: finish first start".
  std::expected<std::shared_ptr<qor_engine::RelayNode>, ApiError> running_node() const;
  // The open library, else the same 412; a wait of 200 ms or more for the
  // lock is logged.
  std::expected<Library, ApiError> library() const;
  // Puts an opened library in place (none closes ours) and raises the
  // library-opened signal.
  void set_library(std::optional<Library> library);
  std::optional<SharedRecord> record() const;
  Step step() const;
  void set_step(Step step);
  // --- first start (qor_api::setup reads these)
  // The recovery key state byte; none until a family set-up sets it.
  std::optional<std::uint8_t> recovery_key_state() const;
  // Under one hold of the lock: when the node runs, the step becomes done
  // and the answer is true; otherwise nothing changes.
  bool finish_first_start();
  // Wall milliseconds, capped at the largest signed 64-bit number.
  std::int64_t now_ms() const;

  // --- answer memo
  std::optional<nlohmann::json> recall_answer(std::string_view key, std::int64_t max_age_ms) const;
  void remember_answer(std::string_view key, nlohmann::json answer, std::uint64_t generation);
  std::uint64_t memo_generation() const { return memo_.generation(); }
  void forget_light_answers();

  // --- change notices and small reads
  void announce_photos_changed(std::uint64_t added, std::uint64_t gone);
  static bool status_may_change(const nlohmann::json& event);
  bool refresh_folders();
  bool start_over_pending() const;

  // --- terms and the remembered folder
  // None: newer terms are recorded already and nothing was written.
  std::expected<std::optional<nlohmann::json>, ApiError> accept_terms(const nlohmann::json& body);
  std::optional<TermsRecord> terms_record() const;
  void remember_folder(const Library& library) const;
  std::optional<std::filesystem::path> remembered_folder() const;

  // --- engine information, updates and this computer's settings
  nlohmann::json engine_info();
  static nlohmann::json update_state();
  static nlohmann::json update_setting();
  static std::expected<void, ApiError> put_update_setting(const nlohmann::json& body);
  static std::expected<void, ApiError> install_update();
  nlohmann::json settings();
  // Blocking: runs the shell's function and writes a file.
  std::expected<nlohmann::json, ApiError> patch_settings(const nlohmann::json& body);
  bool start_with_computer_now();

  std::optional<std::uint32_t> build_number() const;
  std::uint8_t packaging() const;
  bool uses_system_key_store() const;

  // --- key store choice (key_choice.cpp, key_errors.cpp)
  KeyInputs key_inputs() const;
  // Blocks the calling thread.
  KeyStoreChoice choose_key_store();
  // On the blocking pool; on the calling task when the pool task fails.
  asio::awaitable<KeyStoreChoice> choose_key_store_async();
  // The kept store, else the store of a new choice (ready or waiting).
  asio::awaitable<SharedKeyStore> key_store_kept();
  void note_choice(const KeyStoreChoice& choice);
  // "file", "secret_service" or "keychain".
  std::string_view key_store_name() const;
  std::optional<KeyChoiceNote> key_choice_note() const;
  SharedKeyStore kept_key_store() const;
  // None clears the trouble word.
  void note_key_trouble(const std::optional<ApiError>& error);
  std::optional<std::string_view> key_trouble() const;
  void forget_key_choice();
  KeyRemover key_remover() const;
  // The builder step behind `with_product_system_key_store`.
  void with_system_key_store(SharedSystemKeyStore store);
  // --- end of key store choice

  // --- the engine's calls
  void set_build_number(std::optional<std::uint32_t> build) override;
  void set_packaging(std::uint8_t code) override;
  void with_product_system_key_store() override;
  void set_camera_prompt(std::function<void()> prompt) override;
  void set_start_with_computer_apply(std::function<void(bool)> apply) override;
  asio::awaitable<std::expected<void, ApiError>> reopen_if_configured() override;
  qor_async::watch::Receiver<bool> library_opened_signal() override;
  std::optional<std::filesystem::path> missing_main_folder() override;
  std::optional<std::string> key_store_waiting() override;
  std::shared_ptr<qor_engine::RelayNode> node() override;
  void start_camera_watch() override;
  asio::awaitable<void> watch_albums(qor_engine::Millis first, qor_engine::Millis second) override;
  asio::awaitable<void> watch_globe(qor_engine::Millis period) override;
  asio::awaitable<void> watch_network_warmup() override;
  asio::awaitable<void> watch_status(qor_engine::Millis first, qor_engine::Millis second) override;
  asio::awaitable<void> watch_usb_mirrors() override;
  asio::awaitable<void> watch_busy(std::shared_ptr<qor_api::jobs::JobStore> jobs) override;
  void write_busy_idle() override;
  std::string relay_url() override;
  void set_relay_block(std::optional<std::string_view> code) override;
  std::uint64_t relay_retry_ms() override;
  void set_relay_retry_ms(std::uint64_t wall_ms) override;
  asio::awaitable<bool> stop_for_quit(qor_engine::Millis limit) override;
  std::shared_ptr<EngineState> api_state() override { return shared_from_this(); }

  EngineState(EngineStateConfig config, StateSeams seams);

 private:
  struct Inner {
    std::optional<std::int64_t> node_started_ms;
    std::optional<SharedRecord> record;
    std::optional<Library> library;
    std::shared_ptr<qor_engine::RelayNode> node;
    Step step = Step::family;
    std::optional<std::uint8_t> recovery_key;
  };

  qor_index::fsx::SafeFs writer(qor_index::fsx::SafeFs base) const;
  std::optional<qor_index::qordir::AppConfig> read_config_quiet() const;

  EngineStateConfig config_;
  StateSeams seams_;

  mutable std::mutex inner_mu_;
  Inner inner_;

  qor_async::watch::Sender<bool> library_opened_;
  AnswerMemo memo_;
  std::uint64_t run_id_ = 0;
  SleepGuard sleep_guard_;
  KeySlots keys_;  // key store choice

  mutable std::mutex small_mu_;
  std::optional<std::uint32_t> build_number_;
  std::uint8_t packaging_ = 0;
  std::function<void()> camera_prompt_;
  std::string relay_url_;
  std::optional<std::string> relay_block_;
  std::uint64_t relay_retry_ms_ = 0;

  // start at sign-in: the shell's function, the change lock held from the
  // first application to the last write, and the value as applied now.
  std::mutex swc_apply_mu_;
  std::function<void(bool)> swc_apply_;
  std::mutex swc_change_mu_;
  std::mutex swc_slot_mu_;
  std::optional<bool> swc_slot_;
};

}  // namespace qor_api::state
