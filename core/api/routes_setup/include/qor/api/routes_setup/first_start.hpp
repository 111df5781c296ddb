#pragma once
// First start on a computer without a family: where it stands, the drives
// that could hold the library, the judgement of the folder the person
// picked (and the family already in it), the close of first start, and on
// a Photo home the reconnect code that phones scan. Every answer is a JSON
// object with its keys in sorted order.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/routes_setup/folder_check.hpp"
#include "qor/crypto/links/address.hpp"
#include "qor/library/volume/volume.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_setup {

using errors::ApiError;

// This device's role as a member of its family.
inline constexpr std::uint8_t kPhotoHomeRole = 0;

// What the reconnect code reads of the running network node.
class ReconnectNode {
 public:
  virtual ~ReconnectNode() = default;
  // The addresses the node announces to peers.
  virtual std::vector<qor_crypto::qr::SocketAddress> announce_addrs() const = 0;
  virtual qor_record::ids::FamilyId family_id() const = 0;
  virtual qor_record::ids::DeviceId device_id() const = 0;
  // This device's role byte as a current member of the family (0 Photo
  // home, 1 Mirror, 2 Viewer), read under the family record's lock; none
  // when it is not a member.
  virtual std::optional<std::uint8_t> member_role() const = 0;
};

// What first start reads and changes of the engine.
class FirstStartHost {
 public:
  virtual ~FirstStartHost() = default;
  virtual qor_state::Step step() const = 0;
  // A family was created, joined, restored or reopened: its node runs.
  virtual bool family_created() const = 0;
  // The recovery key state byte; none until a family set-up sets it.
  virtual std::optional<std::uint8_t> recovery_key() const = 0;
  // Under one hold of the live handles: when the node runs, the step
  // becomes "done" and the answer is true; otherwise nothing changes.
  virtual bool finish_step() = 0;
  virtual std::optional<std::string> fixed_folder() const = 0;
  // Blocking.
  virtual std::vector<qor_library::volume::Drive> drives() const = 0;
  virtual const Probe& probe() const = 0;
  // The running node, or the engine state's 412 without one.
  virtual std::expected<std::shared_ptr<const ReconnectNode>, ApiError> reconnect_node() const = 0;
};

// The first-start host over the engine state: the volume lister and the
// system probe; the reconnect node is the running node when it can tell
// its addresses.
std::shared_ptr<FirstStartHost> engine_host(std::shared_ptr<qor_state::EngineState> engine);

// "not_saved" (also for none and unknown bytes), "later", "saved", "lost".
std::string_view recovery_key_name(std::optional<std::uint8_t> state);

// {"family_created", "recovery_key", "step"}; cannot fail.
nlohmann::json setup_get(const FirstStartHost& host);
// {"drives", "library_bytes_estimate"}; cannot fail.
nlohmann::json setup_drives(const FirstStartHost& host);
// {"step": "done"}, or 412 "no family yet" with the step unchanged.
std::expected<nlohmann::json, ApiError> setup_finish(FirstStartHost& host);

// The bytes the disk guard keeps free on a volume of `total` bytes with
// the default settings: the larger of 2 % and 10 GiB, less on a volume too
// small for that and the resume margin (see `qor_library::diskguard::margins_for`).
std::uint64_t default_reserve(std::uint64_t total);

// Judges the folder the page sent (422 for a blank or relative path, 507
// "disk_full" when the drive's known total leaves less free than the
// reserve) and looks for a family already in it. Blocking.
std::expected<nlohmann::json, ApiError> setup_folder_check(std::string_view text,
                                                           const Probe& probe);

// The family in `folder` by its hidden folder's family.json, with the count
// of record logs there: {"devices", "family_id", "family_name"}; null when
// the file is missing or unreadable.
nlohmann::json existing_family(const std::filesystem::path& folder);

// {"link", "qr_svg"}: the reconnect link of a Photo home. 403 off the
// Photo home, 409 "conflict" {"reason": "no_address"} when no announced
// address can go into the link.
std::expected<nlohmann::json, ApiError> reconnect_code(const FirstStartHost& host);

}  // namespace qor_api::routes_setup
