#pragma once
// Small readings of the family's other computers and of role words: what
// the family record says of a Mirror's last complete copy, the first-copy
// check the replica service asks before it serves a Mirror over a relay,
// the Photo homes a Mirror pulls from, and the word "role" in request
// bodies.
//
// Nothing here keeps state. The readers of the record take its lock for
// one read and let it go before they return.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/replica/handler.hpp"

namespace qor_roles::mirror {

using qor_api::errors::ApiError;
using qor_net::shared::SharedRecord;
using qor_record::ids::DeviceId;
using qor_record::state::Role;

// A Mirror's last complete copy as it wrote it into the family record.
struct RecordedStatus {
  std::uint64_t last_complete_ms = 0;  // when the copy completed
  std::uint64_t photo_count = 0;       // photos it held then
  std::uint64_t photos_bytes = 0;      // their bytes

  bool operator==(const RecordedStatus&) const = default;
};

// The family state key under which a computer's status lies.
std::string status_key(const DeviceId& device);

// The first three items of the device's status when each is an unsigned
// number; none for a missing key, another type or a shorter list.
std::optional<RecordedStatus> recorded_status(const qor_record::state::State& state,
                                              const DeviceId& device);
std::optional<RecordedStatus> recorded_status(const SharedRecord& record, const DeviceId& device);

// True while the record holds no status for the device: its copy is a
// first copy, served only over a direct path. Safe to call from several
// sessions at once.
qor_transfer::replica::FirstCopyCheck first_copy_check(SharedRecord record);

// The current member Photo homes other than `me`, in the order of the
// family state's device list, each with its name ("" without one).
std::vector<std::pair<DeviceId, std::string>> photo_homes(const qor_record::state::State& state,
                                                          const DeviceId& me);
std::vector<std::pair<DeviceId, std::string>> photo_homes(const qor_net::node::Node& node);

// The page's word for a computer role; "" for a phone or browser.
std::string_view role_word(Role role);

// The 422 both readers give: "validation_failed", message "role", the field
// "role" out of range.
ApiError role_error();

// The body's "role" as "photo_home", "mirror" or "viewer", exactly.
std::expected<Role, ApiError> parse_role(const nlohmann::json& body);

// The role confirmed with a pairing. A word is taken only for a joining
// computer; without a word a computer's proposed role code (1 to 5) counts,
// and anyone else has none.
std::expected<std::optional<Role>, ApiError> confirmed_role(
    const nlohmann::json& body, const std::optional<qor_net::pairing::PairingStatus>& pairing);

}  // namespace qor_roles::mirror
