// The device changes over the engine state: its running node's record and
// signing key, its library's folders, its phones' live state and its
// registry of the computers that pull from it.

#include "qor/api/state/engine_state.hpp"
#include "qor/api/state/online.hpp"
#include "qor/api/state/own_mirrors.hpp"
#include "qor/api/state_pairing_devices/device_edits.hpp"
#include "qor/api/state_pairing_devices/devices.hpp"
#include "qor/roles/mirror/mirrors.hpp"

namespace qor_api::state::pairing_devices {

namespace {

// Collects what a device edit needs from the engine, or refuses when there is no running node, no
// family or no signing key. Two of the callbacks capture `engine` by reference, so the parts must
// not outlive it; both callers below use them only within their own call.
std::expected<EditParts, errors::ApiError> parts_of(EngineState& engine) {
  const auto installed = engine.installed_node();
  auto family = engine.node_family();
  if (!installed || !family || !family->signer) {
    return std::unexpected(
        errors::ApiError::precondition_failed("no family yet: finish first start"));
  }
  EditParts parts{.record = installed->node.ctx()->record,
                  .signer = family->signer,
                  .me = installed->node.ctx()->device,
                  .clock = engine.config().clock,
                  .refresh_folders = [&engine] { return engine.refresh_folders(); },
                  .device_list = [&engine] { return devices(engine); },
                  .forget = {}};
  // The phones and mirrors handles are captured by value, and `mutable` lets their `forget` be
  // called even if it is not const. One call drops the device from both.
  parts.forget = [phones = engine.phones(), mirrors = real::own_mirrors(engine)](
                     const qor_record::ids::DeviceId& device) mutable {
    phones.forget(device);
    mirrors.forget(device);
  };
  return parts;
}

}  // namespace

std::expected<nlohmann::json, errors::ApiError> update_device(EngineState& engine,
                                                              std::string_view id,
                                                              const nlohmann::json& body) {
  // The parts are built anew for each call, so an edit works with the node installed at that
  // moment. Passing `*parts` picks the overload over `EditParts`, not this function again.
  auto parts = parts_of(engine);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return update_device(*parts, id, body);
}

std::expected<nlohmann::json, errors::ApiError> remove_device(EngineState& engine,
                                                              std::string_view id,
                                                              std::string_view reason) {
  // Without a family the refusal of `parts_of` is returned before the id or the reason is looked
  // at.
  auto parts = parts_of(engine);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return remove_device(*parts, id, reason);
}

}  // namespace qor_api::state::pairing_devices
