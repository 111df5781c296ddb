#pragma once
// The engine state and the peer node as the engine's start and run loop
// reach them: exactly the calls those two make, so that the run loop can be
// driven by a scripted stand-in (the tests' stand_in.hpp) and the real engine state
// only has to implement this interface.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/async/watch.hpp"

namespace qor_state {
class EngineState;
}
namespace qor_api::jobs {
class JobStore;
}

namespace qor_engine {

namespace asio = boost::asio;

using Millis = std::chrono::milliseconds;

// A relay server address that parsed (see relay_address.hpp).
struct RelayAddress {
  std::string text;  // as configured
};

// The node's connection to its relay server.
struct RelayState {
  enum class Kind : std::uint8_t { none, connecting, connected, refused };
  Kind kind = Kind::none;
  std::string reason;  // the server's refusal, when refused
};

// The running peer node's relay controls.
class RelayNode {
 public:
  virtual ~RelayNode() = default;
  // The relay address the node uses now, read under the node's lock.
  virtual std::optional<std::string> relay_address() const = 0;
  // Records the address the node uses.
  virtual void set_relay_address(std::string address) = 0;
  // Takes the node's current relay off the endpoint; nothing when none.
  virtual void relay_disable() = 0;
  // Puts `relay` into the endpoint's relay map; false (and nothing done)
  // when the endpoint is closed.
  virtual bool insert_relay(const RelayAddress& relay) = 0;
  virtual RelayState relay_state() const = 0;
};

// The engine state's calls that the start and the run loop make.
class EngineCalls {
 public:
  virtual ~EngineCalls() = default;

  // Builder steps, applied once right after the state is made.
  virtual void set_build_number(std::optional<std::uint32_t> build) = 0;
  virtual void set_packaging(std::uint8_t code) = 0;
  virtual void with_product_system_key_store() = 0;
  // Callbacks of the shell: bring the window forward; apply a changed
  // start-with-computer choice.
  virtual void set_camera_prompt(std::function<void()> prompt) = 0;
  virtual void set_start_with_computer_apply(std::function<void(bool)> apply) = 0;

  // The family of this computer, if it has one, opened again. Success also
  // when there is nothing to reopen.
  virtual asio::awaitable<std::expected<void, qor_api::errors::ApiError>>
  reopen_if_configured() = 0;
  // Turns true once the library has been opened.
  virtual qor_async::watch::Receiver<bool> library_opened_signal() = 0;
  // The remembered library folder while it is not there (a drive that is
  // not connected) and no library is open.
  virtual std::optional<std::filesystem::path> missing_main_folder() = 0;
  // A short reason while the key store is not ready.
  virtual std::optional<std::string> key_store_waiting() = 0;
  // The running node; none before a family runs one.
  virtual std::shared_ptr<RelayNode> node() = 0;
  // Changes each time a node is put in place (a family made, joined or
  // reopened, a node started again); closed once the state is gone.
  virtual qor_async::watch::Receiver<std::uint64_t> node_installs() = 0;

  virtual void start_camera_watch() = 0;
  // The watchers' bodies; the run loop runs each as a task and cancels it
  // at quit.
  virtual asio::awaitable<void> watch_albums(Millis first, Millis second) = 0;
  virtual asio::awaitable<void> watch_globe(Millis period) = 0;
  virtual asio::awaitable<void> watch_network_warmup() = 0;
  virtual asio::awaitable<void> watch_status(Millis first, Millis second) = 0;
  virtual asio::awaitable<void> watch_usb_mirrors() = 0;
  virtual asio::awaitable<void> watch_busy(std::shared_ptr<qor_api::jobs::JobStore> jobs) = 0;
  virtual void write_busy_idle() = 0;

  // Relay: the configured address text (empty: none), the block shown by
  // the status (none clears it), and the wall time in milliseconds before
  // which the relay sync does nothing. All under the state's lock.
  virtual std::string relay_url() = 0;
  virtual void set_relay_block(std::optional<std::string_view> code) = 0;
  virtual std::uint64_t relay_retry_ms() = 0;
  virtual void set_relay_retry_ms(std::uint64_t wall_ms) = 0;

  // Closes the node and mDNS within `limit`; true when all was done in time.
  virtual asio::awaitable<bool> stop_for_quit(Millis limit) = 0;

  // The engine state as the API's handlers share it; none for a scripted
  // state, whose engine then serves only the API's own routes.
  virtual std::shared_ptr<qor_state::EngineState> api_state() = 0;
};

// Makes the engine state from its configuration.
struct EngineStateConfig;
using MakeEngineState = std::function<std::shared_ptr<EngineCalls>(EngineStateConfig)>;

}  // namespace qor_engine
