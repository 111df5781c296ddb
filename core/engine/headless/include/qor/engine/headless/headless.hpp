#pragma once
// The headless engine host: the real engine start and run loop under an
// engine host, without a window, ended by SIGINT, SIGTERM or SIGHUP. It
// tells its client where the API is through a descriptor file that only
// the running user can read:
//
//   <descriptor folder>/engine.json   {"base": …, "token": …, "media_token": …}
//
// and never prints a token.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/engine/calls/options.hpp"
#include "qor/engine/start/engine.hpp"

namespace qor_engine::headless {

inline constexpr std::string_view kDescriptorName = "engine.json";

struct HeadlessOptions {
  std::optional<std::filesystem::path> app_data;
  std::optional<std::string> origin;
  // The engine's headless flag: operations that need a local window
  // refuse. Set unless --no-headless.
  bool headless = true;
  // Notice cards mounted on this computer; off unless --camera-watch.
  bool camera_watch = false;
  std::filesystem::path descriptor_folder;
  // The peer node's IPv4 bind address (host order) and fixed port; none:
  // the engine's defaults. Several hosts run side by side on loopback.
  std::optional<std::uint32_t> node_bind;
  std::optional<std::uint16_t> node_port;
  // Mount folders listed as USB drives whatever disk the system finds
  // under them: a test's loop-mounted image stands in for a plugged drive.
  std::vector<std::filesystem::path> usb_drives;
  // A locked keyring asked again this often; none: the engine's default.
  std::optional<std::chrono::milliseconds> key_store_retry;
  // The wait between two looks at the plugged drives; none: the engine's
  // default. A test that acts on a drive sets it long, so that no look of
  // the engine's own comes between.
  std::optional<std::chrono::milliseconds> drive_look;
  // How often the node's path counters are saved when they changed.
  std::optional<std::chrono::milliseconds> path_ledger_tick;
  // How long a phone's file stream may stay silent before it is reset.
  std::optional<std::chrono::milliseconds> file_stall;
  // --relay: this computer's relay address from now on (kept in the
  // app-data folder; empty: local-only), with the anchors of its
  // certificate when it is a family's own.
  std::optional<std::string> relay;
  std::optional<std::filesystem::path> relay_anchors;
  // How long after the start the relay is put on the node.
  std::optional<std::chrono::milliseconds> relay_wait;
};

inline constexpr std::string_view kUsage =
    "usage: qor-engine-headless --descriptor-dir DIR [--app-data DIR] [--origin ORIGIN] "
    "[--headless | --no-headless] [--camera-watch] [--node-bind A.B.C.D] [--node-port PORT] "
    "[--usb-drive DIR]... [--key-store-retry-ms MS] [--drive-look-ms MS] "
    "[--relay URL [--relay-anchors PEM]] [--relay-wait-ms MS]";

// The command line after the program's name; the error names the problem.
std::expected<HeadlessOptions, std::string> parse_args(const std::vector<std::string_view>& args);

// The engine's options for a headless run.
StartOptions start_options(const HeadlessOptions& options);

// Writes the descriptor durably with mode 0600 (a temporary file, flushed,
// renamed over any older one); gives its path.
std::expected<std::filesystem::path, std::string> write_descriptor(
    const std::filesystem::path& folder, std::string_view base, std::string_view token,
    std::string_view media_token);

// The whole run; ends the process with its exit code. `parts` as the
// engine start takes them (a test host hands in its own engine state).
[[noreturn]] void run(qor_clock::SharedClock clock, const HeadlessOptions& options,
                      StartParts parts = {});

}  // namespace qor_engine::headless
