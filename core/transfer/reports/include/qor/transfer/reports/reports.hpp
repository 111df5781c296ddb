#pragma once
// The file phone-reports.cbor: for every phone that has reported its
// counts, its last `PhoneStats`, when its last complete backup ended and
// how many of its photos the library held.
//
//   {1: 1, 2: [{1: device id (32 bytes), 2: stats map, 3: last backup ms?, 4: kept?}, ...]}
//
//   auto entries = reports::from_cbor(bytes);   // nullopt: the file is unusable
//   auto bytes = reports::to_cbor(entries).encode();

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/msg/phone_stats.hpp"

namespace qor_transfer::reports {

inline constexpr std::uint64_t kVersion = 1;

struct Entry {
  qor_record::ids::DeviceId device;
  msg::PhoneStats stats;
  // Milliseconds since the epoch; the file holds no negative time.
  std::optional<std::uint64_t> last_backup_ms;
  // Photos of this phone the library held.
  std::optional<std::uint64_t> kept;

  bool operator==(const Entry&) const = default;
};

// The usable entries in file order (possibly none), or nullopt when the
// bytes are not one deterministic CBOR map of version 1 with an array under
// key 2. An entry without a 32-byte device id or readable stats is skipped;
// a key 3 or 4 that is not unsigned reads as absent.
std::optional<std::vector<Entry>> from_cbor(std::span<const std::uint8_t> bytes);

// The file's value, entries in the order given.
qor_cbor::Value to_cbor(std::span<const Entry> entries);

}  // namespace qor_transfer::reports
