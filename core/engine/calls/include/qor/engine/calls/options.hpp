#pragma once
// What the process entry hands to the engine's start, and what the start
// hands on to the engine state it makes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/clock/clock.hpp"

namespace qor_api::events {
class EventBus;
}

namespace qor_engine {

// How the peer node binds and whether it runs; passed through to the node's
// configuration unchanged.
struct NodeSettings {
  std::optional<std::uint16_t> fixed_port;
  std::uint32_t bind_ipv4 = 0;  // host order; 0 is 0.0.0.0
  std::uint16_t port = 47801;
  std::uint16_t further_ports = 20;
  bool node_switch = true;
  // A PEM file of anchors the relay's certificate may chain to beside the
  // system's store: a family's own relay with a certificate of its making.
  std::optional<std::filesystem::path> relay_anchors;
};

// A relay given to the program at its start, which keeps it for the
// starts after (an empty address: local-only from now on).
struct RelayChoice {
  std::string url;
  std::optional<std::filesystem::path> anchors;
};

struct StartOptions {
  // Empty: the start asks the system (see computer_name.hpp).
  std::string computer_name;
  std::filesystem::path keys_folder;
  // The one origin whose pages may call the API; none refuses browsers.
  std::optional<std::string> page_origin;
  std::optional<std::string> engine_state_text;
  std::optional<std::filesystem::path> firewall_helper;
  // None: no app log, no run marker, no files of this computer's own.
  std::optional<std::filesystem::path> app_data;
  std::optional<std::uint32_t> build_number;
  NodeSettings node;
  // Given: saved as this computer's relay setting and used; none: the
  // setting kept in the app-data folder (none there: local-only).
  std::optional<RelayChoice> relay;
  // The wait after the start before the relay is put on the node.
  std::chrono::milliseconds relay_wait{30'000};
  // Set: the run loop reopens the family and waits for all of it before it
  // serves. Clear (the desktop): it serves as soon as the library is open.
  bool reopen_in_loop = false;
  bool use_system_key_store = true;
  std::uint8_t packaging = 0;
  // No local window: operations that need one answer "not_available_headless".
  bool headless = false;
  // Notice cards and cameras mounted on this computer.
  bool camera_watch = true;
  // Mount folders taken for USB drives; empty: the system's word on each.
  std::vector<std::filesystem::path> usb_drives;
  // How often a key store that is not yet answering (a locked keyring) is
  // asked again.
  std::chrono::milliseconds key_store_retry{10'000};
  // The wait between two looks at the plugged drives.
  std::chrono::milliseconds drive_look{30'000};
  // How often the node's path counters are saved when they changed.
  std::chrono::milliseconds path_ledger_tick{60'000};
  // How long a phone's file stream may stay silent before it is reset.
  std::chrono::milliseconds file_stall{60'000};
};

// The logs folder of an app-data folder.
inline std::filesystem::path logs_folder(const std::filesystem::path& app_data) {
  return app_data / "logs";
}

// What the engine state is made from.
struct EngineStateConfig {
  qor_clock::SharedClock clock;
  std::string app_version;
  std::string computer_name;
  std::filesystem::path keys_folder;
  std::optional<std::string> engine_state_text;
  std::optional<std::filesystem::path> firewall_helper;
  std::optional<std::filesystem::path> app_data;
  // A library folder fixed by the engine's start, used in place of the
  // remembered one; the desktop start leaves it empty.
  std::optional<std::filesystem::path> library_folder;
  NodeSettings node;
  // The relay address the run loop puts on the node; empty: local-only.
  std::string relay_url;
  bool reopen_in_loop = false;
  bool headless = false;
  bool camera_watch = true;
  std::shared_ptr<qor_api::events::EventBus> events;
  std::chrono::milliseconds path_ledger_tick{60'000};
  std::chrono::milliseconds file_stall{60'000};
};

}  // namespace qor_engine
