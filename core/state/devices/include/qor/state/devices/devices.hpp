#pragma once
// The Devices and People screens' lists: every device of the family with
// what is known of it now (role, platform, folder, a phone's backup state),
// the devices that left by themselves within the last 30 days, and every
// person with their devices and photo count. Nothing is written.
//
// The lists are built from what the engine gathers first (`DeviceSources`,
// `PersonSources`) and one read of the family record under its lock, so
// that they can be checked on a record and numbers a test makes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/library/owners/effective.hpp"
#include "qor/net/pathcount/ledger.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/state/engine/status_types.hpp"

namespace qor_state {

class EngineState;

// How long a device that left by itself stays listed.
inline constexpr std::int64_t kLeftListedMs = 2'592'000'000;

// The items of the devices that left by themselves (removal reason 4) no
// more than 30 days before `now_ms`, newest first; equal times keep the
// state's order.
std::vector<nlohmann::json> left_devices(
    const qor_record::state::State& state,
    const std::optional<qor_library::owners::EffectiveFolders>& folders, std::int64_t now_ms);

// Adds a phone's live keys ("online", "last_backup_ms", "status",
// "stop_reason", "progress", "stats") to its device item.
void phone_fields(nlohmann::json& item, const PhoneNumber& phone);

}  // namespace qor_state

namespace qor_state::devices {

// What the device list reads besides the record.
struct DeviceSources {
  DeviceSources(qor_net::shared::SharedRecord r, const qor_record::ids::DeviceId& this_device)
      : record(std::move(r)), me(this_device) {}

  qor_net::shared::SharedRecord record;
  qor_record::ids::DeviceId me{};
  // None: no library is open.
  std::optional<qor_library::owners::EffectiveFolders> folders;
  // The phones' numbers; empty without the node.
  std::vector<PhoneNumber> phones;
  // None without the node.
  std::optional<qor_net::pathcount::PathLedger> ledger;
  std::int64_t now_ms = 0;
};

// {"items": the members in the state's order, then the devices that left}.
nlohmann::json device_list(const DeviceSources& sources);

struct PersonSources {
  qor_net::shared::SharedRecord record;
  // The photos of one person here; none when there is no library or the
  // count failed. Called after the record's lock is let go.
  std::function<std::optional<std::uint64_t>(const qor_record::ids::PersonId&)> photo_count;
};

// {"items": one per person, in the order of their ids}.
nlohmann::json person_list(const PersonSources& sources);

// The two lists of the engine: the node's record, else the family record
// that is open without it (the device list only), else 412 "no family yet:
// finish first start". Blocking (the phones' numbers and the photo counts
// read the index).
std::expected<nlohmann::json, qor_api::errors::ApiError> devices(EngineState& engine);
std::expected<nlohmann::json, qor_api::errors::ApiError> people(EngineState& engine);

}  // namespace qor_state::devices
