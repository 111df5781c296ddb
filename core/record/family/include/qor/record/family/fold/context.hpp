#pragma once
// The scratch state that the rules of one fold share besides the family
// state: removal periods, root keys, Photo-home devices and album
// bookkeeping. It starts empty for every fold from scratch and carries over
// when a fold is extended.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::fold {

using entry::OrderKey;
using ids::DeviceId;

// The family a fold belongs to: the hash of its genesis entry and its id.
struct FamilyAnchor {
  ids::Hash32 genesis{};
  ids::FamilyId family{};

  bool operator==(const FamilyAnchor&) const = default;
};

// One removal of a device; entries of the device after `cut_seq` are cut
// off unless the removal was a sale or replacement (reason 1), up to the
// entry that added the device again (`until`).
struct RemovalPeriod {
  std::optional<OrderKey> until;
  DeviceId device{};
  std::uint64_t reason = 0;  // 1 sold or replaced, 2 lost or stolen, 4 left by itself
  std::uint64_t cut_seq = 0;

  bool operator==(const RemovalPeriod&) const = default;
};

// The removal reason whose periods never cut.
inline constexpr std::uint64_t kReasonSoldOrReplaced = 1;

struct FoldContext {
  std::vector<RemovalPeriod> removal_periods;
  std::set<DeviceId> root_keys;
  std::set<DeviceId> photo_home_devices;
  // A removed device's period that a re-adding has not closed yet.
  std::map<DeviceId, std::size_t> open_removals;
  std::set<std::string> created_albums;
  std::map<std::string, std::string> album_merges;

  bool operator==(const FoldContext&) const = default;
};

}  // namespace qor_record::fold
