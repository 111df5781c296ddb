#include "qor/engine/start/engine.hpp"

#include "qor/api/events/bus.hpp"
#include "qor/api/http/server.hpp"
#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/api/routes_computers/routes.hpp"
#include "qor/api/routes_control/control_routes.hpp"
#include "qor/api/routes_drives/routes.hpp"
#include "qor/api/routes_engine/routes.hpp"
#include "qor/api/routes_files/routes.hpp"
#include "qor/api/routes_missing/restore.hpp"
#include "qor/api/routes_photo_deletes/routes.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/api/routes_setup/routes.hpp"
#include "qor/applog/crash.hpp"
#include "qor/applog/event.hpp"
#include "qor/applog/start.hpp"
#include "qor/async/allocator.hpp"
#include "qor/files/fsutil/private.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"
#include "qor/state/drives/watch.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/relay_setting.hpp"
#include "qor/state/viewer/kept_plan.hpp"

namespace qor_engine {

void add_state_routes(qor_api::server::Router& routes) {
  qor_api::routes_control::add_routes(routes);
  qor_api::routes_engine::add_routes(routes);
  qor_api::routes_setup::add_routes(routes);
  qor_api::routes_photos::add_routes(routes);
  qor_api::routes_albums::add_routes(routes);
  qor_api::routes_files::add_routes(routes);
  qor_api::routes_missing::add_routes(routes);
  qor_api::routes_photo_deletes::add_routes(routes);
  qor_api::routes_computers::add_routes(routes);
  qor_api::routes_drives::add_routes(routes);
}

std::expected<RunningEngine, EngineError> Engine::start(qor_clock::SharedClock clock,
                                                        StartOptions options,
                                                        const asio::any_io_executor& ex,
                                                        StartParts parts) {
  // 1. The log first, so that even a failed start leaves its line.
  if (options.app_data) {
    // Closed to others before anything goes in it; another user's folder
    // (or a link in its place) gets nothing of ours, not even the log.
    if (auto own = qor_files::fsutil::private_folder(*options.app_data)) {
      const auto logs = logs_folder(*options.app_data);
      qor_applog::start(logs, clock, kLogBudget);
      qor_applog::crash::begin_run(logs);
    } else {
      qor_applog::error("qor_engine", "the app-data folder is not this user's own",
                        {qor_applog::text("error", own.error().message())});
    }
  }

  // A desktop session starts programs with room for 1024 open files, which
  // the connections of another program could use up.
  if (!qor_api::http::raise_file_limit()) {
    qor_applog::warn("qor_engine", "the limit of open files could not be raised");
  }

  // Refused under a sanitizer, whose own allocator takes no such settings.
  if (!qor_async::keep_freed_memory_for_reuse()) {
    qor_applog::info("qor_engine", "the allocator kept its default settings");
  }

  // 2. The local interface.
  auto opened = parts.open_interface ? parts.open_interface(ex)
                                     : qor_api::interface::LocalInterface::open(ex);
  if (!opened) {
    qor_applog::error("qor_engine",
                      "the engine did not start: its local interface could not be opened",
                      {qor_applog::text("error", opened.error().message())});
    return std::unexpected(EngineError(opened.error()));
  }

  // 3. and 4.
  std::string name = computer_name(options.computer_name, parts.names);
  auto events = std::make_shared<qor_api::events::EventBus>(clock);

  // The relay of this computer: the one the program was given, kept for the
  // starts after, else the one kept; no relay is ever made up.
  qor_state::relay_setting::RelaySetting relay;
  if (options.relay) {
    relay = {options.relay->url, options.relay->anchors};
    if (options.app_data) {
      auto sfs = qor_files::SafeFs::make(clock);
      if (auto kept = qor_state::relay_setting::write(sfs, *options.app_data, relay); !kept) {
        qor_applog::warn("qor_engine", "the relay setting could not be kept",
                         {qor_applog::text("error", kept.error().message())});
      }
    }
  } else if (options.app_data) {
    relay = qor_state::relay_setting::read(*options.app_data);
  }
  if (relay.anchors) options.node.relay_anchors = relay.anchors;

  // 5. and 6. The engine state, only now that nothing else can fail.
  EngineStateConfig config{
      .clock = clock,
      .app_version = std::string(qor_applog::kAppVersion),
      .computer_name = std::move(name),
      .keys_folder = options.keys_folder,
      .engine_state_text = options.engine_state_text,
      .firewall_helper = options.firewall_helper,
      .app_data = options.app_data,
      .library_folder = std::nullopt,
      .node = options.node,
      .relay_url = relay.url,
      .reopen_in_loop = options.reopen_in_loop,
      .headless = options.headless,
      .camera_watch = options.camera_watch,
      .events = events,
      .path_ledger_tick = options.path_ledger_tick,
      .file_stall = options.file_stall,
  };
  auto make = parts.make_state ? parts.make_state : qor_state::EngineState::maker();
  std::shared_ptr<EngineCalls> state = make(std::move(config));
  state->set_build_number(options.build_number);
  state->set_packaging(options.packaging);
  if (options.use_system_key_store) state->with_product_system_key_store();

  // The state's routes, served beside the API's own. A state that has no
  // API side (a scripted one) serves none of them.
  ServedParts served;
  if (auto api = state->api_state()) {
    // First: its status, storage and diagnostics routes (light reads and
    // the engine host) win over the plain ones of routes_engine.
    add_state_routes(served.routes);
    if (!options.usb_drives.empty()) {
      auto [usb, second] = qor_roles::usb_runs::system_listers_with_usb(options.usb_drives);
      api->usb_mirrors().set_listers(std::move(usb), std::move(second));
    }
    api->set_viewer_follow(qor_state::viewer::album_watch_follow(api));
    api->set_usb_watch([weak = std::weak_ptr<const qor_state::EngineState>(api), clock,
                        look = options.drive_look] {
      return qor_state::drives::watch_usb_mirrors(weak, clock, look);
    });
    served.engine_info = [weak = std::weak_ptr(api)] {
      auto s = weak.lock();
      return s ? s->engine_info() : nlohmann::json::object();
    };
  }

  // 7.
  return RunningEngine(std::move(options), std::move(clock), std::move(*opened), std::move(state),
                       std::move(events), std::move(served));
}

}  // namespace qor_engine
