#pragma once
// Membership questions answered from the family record: the entry types
// that concern membership, a member's role, the highest seq a device wrote,
// the genesis entry, the keys that have been the family's root, a device's
// member certificate and the chain of certificates by which it proves its
// membership to a peer.
//
// All read-only, run under the record's lock (inside `SharedRecord::read`
// or with `SharedRecord::lock`'s guard). There is no index: certificates
// and the genesis are found by walking the stored entries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/net/error/net_error.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::family {

using qor_record::entry::Entry;
using qor_record::ids::DeviceId;
using qor_record::record::FamilyRecord;
using qor_record::state::Role;

// The bytes of one member certificate (an encoded, signed envelope).
using CertBytes = std::vector<std::uint8_t>;

// The most certificates a chain holds.
inline constexpr std::size_t kMaxChain = 16;

// Types 1 to 15.
bool is_membership_type(std::uint64_t type);

// The role of a current member; none for a removed or unknown device, or
// one whose stored role code is no role.
std::optional<Role> member_role(const FamilyRecord& record, const DeviceId& device);

// The current member Photo homes other than `me`, in the state's device
// order, each with its recorded name ("" without one).
std::vector<std::pair<DeviceId, std::string>> photo_homes(const qor_record::state::State& state,
                                                          const DeviceId& me);

// The highest seq of the device's chain and its membership singles; 0 when
// it has neither.
std::uint64_t highest_seq(const FamilyRecord& record, const DeviceId& device);

// The certificate an entry carries: body key 7 of a DeviceAdded, key 2 of a
// RoleChanged, when it is a byte string (an empty one included).
std::optional<CertBytes> cert_in_entry(const Entry& e);

// The device's current certificate, from the entry the state names for it.
std::optional<CertBytes> member_cert(const FamilyRecord& record, const DeviceId& device);

// The stored entry whose hash is the record's genesis hash.
std::optional<Entry> genesis_entry(const FamilyRecord& record);

// The genesis author, each key that replaced the root in turn (following
// applied replacements, the earliest by clock of each root, until one is
// malformed or names a key already listed), then the current root when not
// yet listed. Possibly empty.
std::vector<DeviceId> family_roots(const FamilyRecord& record);

// The device's own certificate, then each signer's, up to one signed by a
// family root; at most 16. Built, not judged: the receiving side checks it.
// Fails with the family-record kind of NetError.
std::expected<std::vector<CertBytes>, error::NetError> cert_chain(const FamilyRecord& record,
                                                                  const DeviceId& device);

}  // namespace qor_net::family
