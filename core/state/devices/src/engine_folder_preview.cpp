// The folder preview over the engine state: each handle is taken on its
// own and let go before the next, so one answer may mix moments.

#include "qor/library/core/library.hpp"
#include "qor/state/devices/folder_preview.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::devices {

nlohmann::json folder_preview(EngineState& engine, const PreviewAsk& ask) {
  PreviewSources sources;
  // The record counts only while a node runs: a family record open without
  // one is not the family the pairing joins.
  if (engine.running_node()) sources.record = engine.record();
  auto library = engine.library();
  if (library) {
    sources.library_folder = library->folder();
    sources.folders = library->folders();
  } else if (engine.config().library_folder) {
    sources.library_folder = *engine.config().library_folder;
  }
  if (library) {
    sources.received_ms = [lib = *library] {
      std::map<qor_record::ids::DeviceId, std::int64_t> newest;
      // A failing read knows no times.
      if (auto totals = lib.device_totals()) {
        for (const auto& t : *totals) {
          if (t.count > 0) newest[t.device] = t.latest_received_ms;
        }
      }
      return newest;
    };
  }
  sources.live_backup_ms = [&engine](const qor_record::ids::DeviceId& phone) {
    return engine.phones().get(phone).last_backup_ms;
  };
  return folder_preview(sources, ask);
}

}  // namespace qor_state::devices
