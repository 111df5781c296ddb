/*
 * Converts a tag to fixed-size bytes and back: seq big-endian in bytes 0 to 7, hash in 8 to 39, a
 * flag in 40, the previous hash in 41 to 72.
 */
#include "qor/record/family/store/tag.hpp"

#include <algorithm>

#include "qor/record/formats/logfile/big_endian.hpp"

namespace qor_record::store {

std::array<std::uint8_t, Tag::kWireSize> Tag::to_wire() const {
  std::array<std::uint8_t, kWireSize> out{};
  logfile::put_be(out.data(), seq, 8);
  std::ranges::copy(hash.bytes, out.begin() + 8);
  if (prev) {
    // Without prev, the flag and the bytes after it stay zero.
    out[40] = 1;
    std::ranges::copy(prev->bytes, out.begin() + 41);
  }
  return out;
}

std::optional<Tag> Tag::from_wire(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kWireSize) return std::nullopt;
  if (bytes[40] > 1) return std::nullopt;
  Tag t;
  t.seq = logfile::get_be(bytes.data(), 8);
  std::ranges::copy(bytes.subspan(8, 32), t.hash.bytes.begin());
  if (bytes[40] == 1) {
    ids::Hash32 prev;
    std::ranges::copy(bytes.subspan(41, 32), prev.bytes.begin());
    t.prev = prev;
  }
  return t;
}

}  // namespace qor_record::store
