#pragma once
// The strict decoder. It accepts exactly the deterministic encodings of the
// values of value.hpp and refuses everything else with the first fault's
// reason and byte position, so `encode(decode(b)) == b` for every accepted b.
//
// Hostile input cannot make it allocate much or recurse deeply: a length or
// count larger than the bytes left is refused before anything is reserved,
// reservations are capped at 1024 items, and arrays/maps may nest at most
// 16 deep. A reader of untrusted input may also cap the number of items
// (every value counts, map keys and containers too), since a megabyte of
// one-byte items is a million values in memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "qor/cbor/error.hpp"
#include "qor/cbor/value.hpp"

namespace qor_cbor {

// The deepest nesting of arrays and maps that is read. An array or map head
// at depth 17 is refused; scalars at depth 17 are read normally.
inline constexpr unsigned max_depth = 16;

// The one value that `input` encodes. Bytes left over after it are refused
// ("bytes follow the value" at the first left-over byte).
std::expected<Value, CborError> decode(std::span<const std::uint8_t> input);
// The same, refusing the item after the first `max_items` ("too_many_items"
// at its head).
std::expected<Value, CborError> decode(std::span<const std::uint8_t> input,
                                       std::uint64_t max_items);

// Reads values forward from a byte span it does not own.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input,
                   std::uint64_t max_items = std::numeric_limits<std::uint64_t>::max())
      : in_(input), items_left_(max_items) {}

  // Reads one value at the current position, `depth` being its nesting
  // level (decode starts at 1).
  std::expected<Value, CborError> value(unsigned depth);

  // Reads the argument of a head whose byte (at `head_pos`) has already been
  // consumed, given its 5-bit additional information; refuses arguments not
  // in their shortest form, reserved values and indefinite lengths. Every
  // error names `head_pos`.
  std::expected<std::uint64_t, CborError> argument(std::uint8_t info, std::uint64_t head_pos);

  std::uint64_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::expected<Value, CborError> container(std::uint8_t major, std::uint8_t info,
                                            std::uint64_t head_pos, unsigned depth);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::uint64_t items_left_;
};

}  // namespace qor_cbor
