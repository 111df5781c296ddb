#pragma once
// A scripted engine state and node behind the engine's interfaces
// (state_calls.hpp). With its defaults it is a computer on its first start:
// nothing to reopen, no node, watchers that wait until they are cancelled,
// a quit stop that ends at once. Tests of the run loop script it to hold
// the reopen, leave a folder missing, refuse a relay or hang at quit.
// Every call is noted in order (`calls`). Made only by `make_shared`: its
// running calls keep it alive.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/async/watch.hpp"
#include "qor/engine/calls/options.hpp"
#include "qor/engine/calls/state_calls.hpp"

namespace qor_engine {

class StandInNode final : public RelayNode {
 public:
  std::optional<std::string> relay_address() const override;
  void set_relay_address(std::string address) override;
  void relay_disable() override;
  bool insert_relay(const RelayAddress& relay) override;
  RelayState relay_state() const override;

  // Each read of the relay state takes the next of these; the last repeats.
  void script_relay_states(std::vector<RelayState> states);
  void set_endpoint_closed(bool closed);
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> address_;
  bool closed_ = false;
  mutable std::deque<RelayState> states_{RelayState{}};
  mutable std::vector<std::string> calls_;
};

class StandInState final : public EngineCalls, public std::enable_shared_from_this<StandInState> {
 public:
  enum class QuitStop : std::uint8_t { at_once, late, hang };
  using ReopenOutcome = std::expected<void, qor_api::errors::ApiError>;

  explicit StandInState(EngineStateConfig config = {});
  static MakeEngineState maker();

  // --- scripting ---
  // Outcomes of the next reopens in turn; success once they are used up.
  void script_reopens(std::vector<ReopenOutcome> outcomes);
  // Reopens wait until `release_reopen`; with `open_first` they announce
  // the open library before they wait (the network still starting).
  void hold_reopen(bool open_first);
  void release_reopen();
  void open_library();
  void drop_library_signal();
  void set_missing_folder(std::optional<std::filesystem::path> folder);
  void set_key_store_waiting(std::optional<std::string> reason);
  void set_relay_url(std::string url);
  void set_node(std::shared_ptr<RelayNode> node);
  void set_quit_stop(QuitStop how);

  // --- what happened ---
  const EngineStateConfig& config() const { return config_; }
  std::vector<std::string> calls() const;
  std::size_t count(std::string_view call) const;
  std::size_t watchers_running() const;
  std::optional<std::string> relay_block() const;
  std::optional<std::uint32_t> build_number() const;
  std::uint8_t packaging() const;
  bool system_key_store() const;
  void camera_prompt() const;
  void start_with_computer(bool on) const;

  // --- EngineCalls ---
  void set_build_number(std::optional<std::uint32_t> build) override;
  void set_packaging(std::uint8_t code) override;
  void with_product_system_key_store() override;
  void set_camera_prompt(std::function<void()> prompt) override;
  void set_start_with_computer_apply(std::function<void(bool)> apply) override;
  asio::awaitable<ReopenOutcome> reopen_if_configured() override;
  qor_async::watch::Receiver<bool> library_opened_signal() override;
  std::optional<std::filesystem::path> missing_main_folder() override;
  std::optional<std::string> key_store_waiting() override;
  std::shared_ptr<RelayNode> node() override;
  qor_async::watch::Receiver<std::uint64_t> node_installs() override;
  void start_camera_watch() override;
  asio::awaitable<void> watch_albums(Millis first, Millis second) override;
  asio::awaitable<void> watch_globe(Millis period) override;
  asio::awaitable<void> watch_network_warmup() override;
  asio::awaitable<void> watch_status(Millis first, Millis second) override;
  asio::awaitable<void> watch_usb_mirrors() override;
  asio::awaitable<void> watch_busy(std::shared_ptr<qor_api::jobs::JobStore> jobs) override;
  void write_busy_idle() override;
  std::string relay_url() override;
  void set_relay_block(std::optional<std::string_view> code) override;
  std::uint64_t relay_retry_ms() override;
  void set_relay_retry_ms(std::uint64_t wall_ms) override;
  asio::awaitable<bool> stop_for_quit(Millis limit) override;
  std::shared_ptr<qor_state::EngineState> api_state() override { return nullptr; }

 private:
  void note(std::string call);
  asio::awaitable<void> watcher();

  EngineStateConfig config_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<ReopenOutcome> reopens_;
  bool hold_ = false;
  bool open_first_ = false;
  qor_async::watch::Sender<bool> released_;
  std::optional<qor_async::watch::Sender<bool>> opened_;
  std::optional<std::filesystem::path> missing_;
  std::optional<std::string> key_waiting_;
  std::string relay_url_;
  std::optional<std::string> relay_block_;
  std::uint64_t relay_retry_ms_ = 0;
  std::shared_ptr<RelayNode> node_;
  std::uint64_t installs_ = 0;
  qor_async::watch::Sender<std::uint64_t> installed_;
  QuitStop quit_stop_ = QuitStop::at_once;
  std::size_t watchers_ = 0;
  std::optional<std::uint32_t> build_;
  std::uint8_t packaging_ = 0;
  bool system_store_ = false;
  std::function<void()> camera_prompt_;
  std::function<void(bool)> start_with_computer_;
};

}  // namespace qor_engine
