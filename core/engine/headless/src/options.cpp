/*
 * Turns the command line into the engine's start options in two steps. parse_args reads the words
 * once from left to right, stops at the first problem and returns its text, and after the loop
 * checks the rules that span several options. start_options then lays the result over a default
 * StartOptions, so that a setting nobody gave mostly keeps the engine's own default.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include "qor/engine/runloop/relay.hpp"
#include "qor/text/utf8.hpp"

#include "qor/engine/headless/headless.hpp"

namespace qor_engine::headless {

std::expected<HeadlessOptions, std::string> parse_args(const std::vector<std::string_view>& args) {
  HeadlessOptions out;
  bool have_descriptor = false;
  // An option given twice keeps its last value, except --usb-drive, which adds a folder each time.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next word as the option's value and moves `i` past it, so the loop does not read
    // it as an option. A missing or empty word gives none and leaves `i` alone.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      return args[++i];
    };
    if (a == "--app-data") {
      auto v = value();
      if (!v) return std::unexpected("--app-data needs a folder");
      out.app_data = std::filesystem::path(*v);
    } else if (a == "--origin") {
      auto v = value();
      if (!v) return std::unexpected("--origin needs an origin");
      out.origin = std::string(*v);
    } else if (a == "--descriptor-dir") {
      auto v = value();
      if (!v) return std::unexpected("--descriptor-dir needs a folder");
      out.descriptor_folder = std::filesystem::path(*v);
      have_descriptor = true;
    } else if (a == "--headless") {
      out.headless = true;
    } else if (a == "--no-headless") {
      out.headless = false;
    } else if (a == "--camera-watch") {
      out.camera_watch = true;
    } else if (a == "--node-bind") {
      auto v = value();
      in_addr addr{};
      const std::string text(v.value_or(""));
      if (!v || ::inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return std::unexpected("--node-bind needs an IPv4 address");
      out.node_bind = ntohl(addr.s_addr);
    } else if (a == "--node-port") {
      auto v = value();
      std::uint16_t port = 0;
      const char* end = v ? v->data() + v->size() : nullptr;
      // The end pointer catches trailing text such as "80x". For 70000 from_chars reads all the
      // digits but leaves `port` unchanged at 0, so the zero test refuses overflow too.
      if (!v || std::from_chars(v->data(), end, port).ptr != end || port == 0)
        return std::unexpected("--node-port needs a port from 1 to 65535");
      out.node_port = port;
    } else if (a == "--relay") {
      // An empty address is a choice too: local-only from now on.
      if (i + 1 >= args.size()) return std::unexpected("--relay needs a relay address");
      // Read without value(), which would refuse the empty word that is allowed here.
      const std::string_view v = args[++i];
      if (!v.empty()) {
        if (auto url = parse_relay_address(v); !url)
          return std::unexpected("--relay: not a relay address: " + url.error());
      }
      out.relay = std::string(v);
    } else if (a == "--relay-anchors") {
      auto v = value();
      std::error_code ec;
      // Made absolute against the working directory of this moment, so the path keeps its meaning
      // if that directory changes later.
      auto file = v ? std::filesystem::absolute(*v, ec) : std::filesystem::path();
      if (!v || ec) return std::unexpected("--relay-anchors needs a PEM file");
      out.relay_anchors = std::move(file);
    } else if (a == "--key-store-retry-ms" || a == "--drive-look-ms" || a == "--path-ledger-ms" ||
               a == "--file-stall-ms" || a == "--relay-wait-ms") {
      auto v = value();
      std::uint32_t ms = 0;
      const char* end = v ? v->data() + v->size() : nullptr;
      // A number too large for 32 bits leaves `ms` at 0 and is refused with the zeros.
      if (!v || std::from_chars(v->data(), end, ms).ptr != end || ms == 0)
        return std::unexpected(std::string(a) + " needs a number of milliseconds above 0");
      // key_store_retry is the fallback of this chain: a new name added to the condition above
      // needs its own case here, or its value lands there.
      auto& slot = a == "--drive-look-ms"    ? out.drive_look
                   : a == "--path-ledger-ms" ? out.path_ledger_tick
                   : a == "--file-stall-ms"  ? out.file_stall
                   : a == "--relay-wait-ms"  ? out.relay_wait
                                             : out.key_store_retry;
      slot = std::chrono::milliseconds(ms);
    } else if (a == "--usb-drive") {
      auto v = value();
      if (!v) return std::unexpected("--usb-drive needs a folder");
      // Mount points are listed by the system without links or dots.
      std::error_code ec;
      auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(*v), ec);
      if (ec) return std::unexpected("--usb-drive needs a folder");
      // A trailing slash leaves an empty last part: "/mnt/stick/" becomes "/mnt/stick", the form
      // in which a mount point is listed.
      if (!folder.has_filename()) folder = folder.parent_path();
      out.usb_drives.push_back(std::move(folder));
    } else {
      return std::unexpected("unknown option " + std::string(a));
    }
  }
  if (!have_descriptor) return std::unexpected("--descriptor-dir is required");
  // Checked after the loop, so the two options may come in either order.
  if (out.relay_anchors && !out.relay)
    return std::unexpected("--relay-anchors goes with --relay, which it is kept beside");
  return out;
}

// Expects options that passed parse_args; it checks only the computer name itself.
StartOptions start_options(const HeadlessOptions& options) {
  StartOptions s;
  // An unset or non-UTF-8 name leaves the field empty, and the engine's start then asks the
  // system.
  if (const char* name = std::getenv("COMPUTERNAME");
      name != nullptr && qor_text::is_valid_utf8(name)) {
    s.computer_name = name;
  }
  s.page_origin = options.origin;
  s.app_data = options.app_data;
  // Without an app-data folder the keys go to "keys" under the working directory.
  s.keys_folder = options.app_data ? *options.app_data / "keys" : std::filesystem::path("keys");
  s.headless = options.headless;
  s.camera_watch = options.camera_watch;
  if (options.node_bind) s.node.bind_ipv4 = *options.node_bind;
  s.node.fixed_port = options.node_port;
  s.usb_drives = options.usb_drives;
  if (options.key_store_retry) s.key_store_retry = *options.key_store_retry;
  if (options.drive_look) s.drive_look = *options.drive_look;
  if (options.path_ledger_tick) s.path_ledger_tick = *options.path_ledger_tick;
  if (options.file_stall) s.file_stall = *options.file_stall;
  // The anchors travel only inside the relay choice. An empty address still makes a choice, which
  // differs from none: none keeps the saved setting, empty replaces it with local-only.
  if (options.relay) s.relay = RelayChoice{*options.relay, options.relay_anchors};
  if (options.relay_wait) s.relay_wait = *options.relay_wait;
  return s;
}

}  // namespace qor_engine::headless
