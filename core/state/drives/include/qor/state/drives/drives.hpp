#pragma once
// What every backup-drive operation of the Photo home starts from: the
// check that this computer is the Photo home, the drives the family record
// names, the environment of a drive pass, and the plugged drives among the
// recorded ones. Each reads volumes and runs on the blocking pool; the
// family record's lock is held only to copy what the record says.
//
// The run registry is not here but `qor_roles_usb_runs`, which the engine
// state holds and the drive routes reach through it.

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/signer.hpp"
#include "qor/roles/usb/env.hpp"
#include "qor/roles/usb/error.hpp"
#include "qor/roles/usb/mirror.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"

namespace qor_engine {
class RelayNode;
}

namespace qor_state {
class EngineState;
}

namespace qor_state::drives {

using qor_api::errors::ApiError;
using qor_library::core::Library;
using qor_roles::usb::RecordedDrive;
using qor_roles::usb::UsbMirror;
using qor_roles::usb_runs::MountInfo;

// The Photo home's handles. `signer` is none while the node's family keys
// are not in place.
struct UsbHome {
  std::shared_ptr<qor_engine::RelayNode> node;
  qor_net::shared::SharedRecord record;
  std::shared_ptr<const qor_record::crypto::Signer> signer;
  qor_record::ids::DeviceId device{};
  Library library;
};

// The open library and the running node when this computer is the Photo
// home; else the engine's 412, or 403 "only a Photo home manages a backup
// drive".
std::expected<UsbHome, ApiError> usb_home(const EngineState& state);

// The record's drives less the removed ones, in the record's order.
std::vector<RecordedDrive> usb_recorded(const qor_net::shared::SharedRecord& record);

// The environment of a drive pass over this library.
std::shared_ptr<const qor_roles::usb::env::Env> usb_env(const EngineState& state,
                                                        const Library& library);

struct PluggedDrive {
  MountInfo volume;
  UsbMirror mirror;
};

// The Mirror folders of this family on the volumes a backup drive may be
// on, whose drive is among `recorded`, that open; in the order found.
// Never fails: what cannot be read or opened is left out.
std::vector<PluggedDrive> usb_plugged(const EngineState& state, const Library& library,
                                      const std::vector<RecordedDrive>& recorded);

struct FoundDrive {
  UsbHome home;
  MountInfo volume;
  UsbMirror mirror;
};

// One plugged drive by its identifier text: 404 "no such backup drive"
// unless the record names it and has not removed it, 409 not plugged in
// when it is not found on a volume.
std::expected<FoundDrive, ApiError> usb_find(const EngineState& state, std::string_view drive);

// GET /api/v1/mirrors: every recorded drive in record order, plugged in or
// not, then the family's Mirror computers.
std::expected<nlohmann::json, ApiError> mirrors_list(const EngineState& state);

// The family's Mirror computers other than this one, as the drive list
// shows them.
nlohmann::json computer_mirror_items(const EngineState& state);

// GET /api/v1/drives/removable and /api/v1/drives/internal.
std::expected<nlohmann::json, ApiError> mirrors_removable(const EngineState& state);
std::expected<nlohmann::json, ApiError> mirrors_second_drives(const EngineState& state);

}  // namespace qor_state::drives
