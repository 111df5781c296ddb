#pragma once
// The family record's small bookkeeping types: what a record is opened
// for, the own log's wait for lost entries, held entries, settled forks and
// refused entries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::record {

using ids::DeviceId;
using ids::FamilyId;
using ids::Hash32;

// What a record is made for; fixed when it is made or opened.
struct RecordIdentity {
  // A phone's record: writes only its own log and keeps other devices'
  // chains as singles and tags. Every record of this program has it false.
  bool phone_mode = false;
  FamilyId family{};
  Hash32 genesis{};  // hash of the family's first entry
  DeviceId me{};     // this device; all zero for a copy that is only looked at

  bool operator==(const RecordIdentity&) const = default;
};

// The own log waits for entries this device wrote but no longer holds.
struct OwnLost {
  std::uint64_t lost_from_seq = 0;  // the first own seq no longer held
  std::uint64_t peer_seq = 0;       // the highest own seq a peer is known to hold
  std::uint64_t since_ms = 0;       // when the loss was first noted

  bool operator==(const OwnLost&) const = default;
};

// Why an entry waits; the names are what the diagnostics show.
enum class HoldReason : std::uint8_t {
  clock_ahead = 0,  // more than 24 hours after this computer's clock
  newer_app = 1,    // a newer program version wrote it
  gap = 2,          // entries before it in its chain are missing
};
std::string_view to_string(HoldReason r);

struct HeldEntry {
  DeviceId author{};
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // exactly as received
  std::uint64_t seq = 0;
  std::uint64_t since_ms = 0;  // when first held
  HoldReason reason = HoldReason::gap;
  std::optional<DeviceId> from;  // the peer that sent it
};

// One settled rivalry in an author's chain.
struct ForkReport {
  DeviceId author{};
  Hash32 kept_hash{};
  Hash32 lost_hash{};
  std::uint64_t seq = 0;
  std::uint64_t found_ms = 0;

  bool operator==(const ForkReport&) const = default;
};

// One refused entry.
struct Rejected {
  std::optional<std::uint64_t> seq;  // absent when the bytes did not decode
  DeviceId author{};                 // the author the batch was for
  std::uint64_t at_ms = 0;
  std::optional<Hash32> hash;
  std::optional<DeviceId> from;
  entry::Check check = entry::Check::too_large;

  bool operator==(const Rejected&) const = default;
};

}  // namespace qor_record::record
