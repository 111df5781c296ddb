// The device and person lists over the engine state: its node's record,
// ledger and phones, else the family record open without a node; the
// library's folders and photo counts when one is open.

#include "qor/library/core/library.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/state/devices/devices.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_state::devices {

namespace {

qor_api::errors::ApiError no_family() {
  return qor_api::errors::ApiError::precondition_failed("no family yet: finish first start");
}

}  // namespace

std::expected<nlohmann::json, qor_api::errors::ApiError> devices(EngineState& engine) {
  const auto installed = engine.installed_node();
  std::optional<qor_net::shared::SharedRecord> record;
  qor_record::ids::DeviceId me{};
  if (installed) {
    record = installed->node.ctx()->record;
    me = installed->node.ctx()->device;
  } else if ((record = engine.record())) {
    me = record->read([](const qor_record::record::FamilyRecord& r) { return r.identity().me; });
  } else {
    return std::unexpected(no_family());
  }
  DeviceSources sources(std::move(*record), me);
  if (auto library = engine.library()) sources.folders = library->folders();
  // The phones' live numbers come with the node; without it every phone
  // shows offline.
  if (installed) {
    sources.phones = engine.phone_numbers().phones;
    sources.ledger = installed->node.ctx()->ledger;
  }
  sources.now_ms = engine.now_ms();
  return device_list(sources);
}

std::expected<nlohmann::json, qor_api::errors::ApiError> people(EngineState& engine) {
  const auto installed = engine.installed_node();
  if (!installed) return std::unexpected(no_family());
  PersonSources sources{.record = installed->node.ctx()->record, .photo_count = {}};
  if (auto library = engine.library()) {
    sources.photo_count =
        [lib = std::move(*library)](
            const qor_record::ids::PersonId& person) -> std::optional<std::uint64_t> {
      qor_library::core::PhotoQuery query;
      query.persons = {person};
      query.limit = 1;
      auto page = lib.photos(query);
      if (!page) return std::nullopt;
      return page->total;
    };
  }
  return person_list(sources);
}

}  // namespace qor_state::devices
