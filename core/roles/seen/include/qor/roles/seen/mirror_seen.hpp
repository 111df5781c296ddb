#pragma once
// The bytes of mirrors-seen.cbor: the Mirror and Viewer computers the Photo
// home has seen and when it last saw each, as one deterministic CBOR map
//
//   {1: 1, 2: [{1: device id (32 bytes), 2: last seen ms, 3: true}, ...]}
//
// with key 3 only when the computer's flag is set. Reading gives nothing
// for bytes of any other form or version; a malformed entry is skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qor/record/formats/ids.hpp"

namespace qor_roles::seen {

inline constexpr std::uint64_t kVersion = 1;

struct Seen {
  qor_record::ids::DeviceId device;
  std::uint64_t last_seen_ms = 0;
  bool flag = false;

  bool operator==(const Seen&) const = default;
};

// In the order given (the registry's ascending device order).
std::vector<std::uint8_t> to_cbor(std::span<const Seen> entries);
std::optional<std::vector<Seen>> from_cbor(std::span<const std::uint8_t> bytes);

}  // namespace qor_roles::seen
