#pragma once
// A tag stands in for one entry of another author's chain and carries only
// its place: seq, hash and the hash before it. Its fixed 73-byte wire form
// goes into tag files and to peers that ask for tags.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::store {

struct Tag {
  static constexpr std::size_t kWireSize = 73;

  std::uint64_t seq = 0;
  ids::Hash32 hash{};
  std::optional<ids::Hash32> prev;  // absent for seq 1

  static Tag of(const entry::Entry& e) { return Tag{e.seq(), e.hash(), e.prev()}; }

  // seq (u64 big-endian), hash, 1 or 0 for prev present, prev or zeros.
  std::array<std::uint8_t, kWireSize> to_wire() const;
  // Nothing unless exactly 73 bytes with a flag byte of 0 or 1; the bytes
  // after a 0 flag are not looked at.
  static std::optional<Tag> from_wire(std::span<const std::uint8_t> bytes);

  friend auto operator<=>(const Tag&, const Tag&) = default;
};

}  // namespace qor_record::store
