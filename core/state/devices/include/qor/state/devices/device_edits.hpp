#pragma once
// The Devices screen's changes: a device renamed, a phone's folder given a
// new name, another computer's role changed, a device removed from the
// family. Each reads the record once under its lock, writes at most one
// entry signed by this computer after letting the lock go (the record's
// rules judge it against the state of that moment) and leaves the events
// to the record's watch.
//
// What the engine lends them sits in `EditParts`, so that they can be
// checked over a real record, library and phone state a test makes.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::devices {

struct EditParts {
  qor_net::shared::SharedRecord record;
  // This computer's signing key and id.
  std::shared_ptr<const qor_record::crypto::Signer> signer;
  qor_record::ids::DeviceId me{};
  qor_clock::SharedClock clock;
  // Hands the record's folder inputs to the library; false when a device
  // folder move was left waiting (the library tries it again later).
  std::function<bool()> refresh_folders;
  // The device list ({"items": [...]}) or its error.
  std::function<std::expected<nlohmann::json, qor_api::errors::ApiError>()> device_list;
  // Forgets a removed device's live phone state and its place in the
  // registry of computers that pull from here.
  std::function<void(const qor_record::ids::DeviceId&)> forget;
};

// The body's "name", "folder_name" and "role"; answers the device's item of
// the device list, with "folder_renamed" when a folder name was given.
std::expected<nlohmann::json, qor_api::errors::ApiError> update_device(const EditParts& parts,
                                                                       std::string_view id,
                                                                       const nlohmann::json& body);

// `reason` is "lost_or_stolen" or "sold_or_replaced"; answers
// {"state": "removed"}.
std::expected<nlohmann::json, qor_api::errors::ApiError> remove_device(const EditParts& parts,
                                                                       std::string_view id,
                                                                       std::string_view reason);

// The two over the engine: its running node's record and keys, its
// library's folders, phones and device list; 412 "no family yet: finish
// first start" without a node. Blocking (a folder may move on disk).
std::expected<nlohmann::json, qor_api::errors::ApiError> update_device(EngineState& engine,
                                                                       std::string_view id,
                                                                       const nlohmann::json& body);
std::expected<nlohmann::json, qor_api::errors::ApiError> remove_device(EngineState& engine,
                                                                       std::string_view id,
                                                                       std::string_view reason);

}  // namespace qor_state::devices
