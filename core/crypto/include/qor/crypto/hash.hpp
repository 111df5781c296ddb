#pragma once
// Labelled BLAKE3 hashes in the same "qor1/" scheme as signatures, and the
// daily mDNS tags derived from them.

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "qor/crypto/ids.hpp"

namespace qor_crypto::hash {

using Digest = std::array<std::uint8_t, 32>;

// BLAKE3-256 of "qor1/", the label, one zero byte and then the parts in
// order, each as it is (no lengths, no separators).
Digest labelled_hash_parts(std::string_view label,
                           std::initializer_list<std::span<const std::uint8_t>> parts);

// The first 5 bytes of a labelled hash, announced over mDNS.
struct MdnsTag {
  std::array<std::uint8_t, 5> bytes{};
  // 8 base32 characters.
  std::string to_text() const;
  friend auto operator<=>(const MdnsTag&, const MdnsTag&) = default;
};

inline constexpr std::uint64_t kMsPerDay = 86'400'000;
// Whole UTC days since the epoch: the tags change at midnight UTC.
constexpr std::uint64_t day_number(std::uint64_t wall_ms) { return wall_ms / kMsPerDay; }

// Labelled hash "mdns-family-tag" of the FamilyId and the day number as 8
// bytes big-endian.
MdnsTag mdns_family_tag(const ids::FamilyId& family, std::uint64_t day);
// Labelled hash "mdns-device-tag" of the DeviceId and the day number.
MdnsTag mdns_device_tag(const ids::DeviceId& device, std::uint64_t day);

}  // namespace qor_crypto::hash
