#pragma once
// Typed readers of an entry body, the CBOR map under entry key 7.
//
// Each reader takes a key and a field name and gives the value or a refusal
// text, which the calling rule hands back unchanged as its refusal:
//
//   "body key {key} ({field}) missing"
//   "body key {key} ({field}) has the wrong type"
//   "body key {key} ({field}): {n} items, allowed 1 to 1000"
//   "body key {key} ({field}): start after end"
//
// Keys are unsigned integers; pairs under keys of any other kind are never
// read. A rule reads its keys in a fixed order and stops at the first
// refusal, so an entry reports only its first fault.
//
// The single-value readers borrow from the body (views of its texts, byte
// strings, arrays and maps); keep the body alive while using them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::rules {

// What a reader gives: the value, or the refusal text.
template <class T>
using Read = std::expected<T, std::string>;

// The most items a list key may hold; bounds the work one key can cause.
inline constexpr std::size_t max_items = 1000;

// Two unsigned numbers, start not after end.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Range&) const = default;
};

class Body {
 public:
  explicit Body(const qor_cbor::Map& map) : map_(&map) {}

  // Bytes of exactly N bytes (16: a person, source or drive; 32: a device
  // or a hash). A byte string of another length is the wrong type.
  template <std::size_t N>
  Read<std::array<std::uint8_t, N>> fixed(std::uint64_t key, std::string_view field) const;
  // Absent, or bytes of exactly N bytes.
  template <std::size_t N>
  Read<std::optional<std::array<std::uint8_t, N>>> opt_fixed(std::uint64_t key,
                                                             std::string_view field) const;

  // Any integer that fits in signed 64 bits.
  Read<std::int64_t> integer(std::uint64_t key, std::string_view field) const;
  // An unsigned integer; a negative one is the wrong type.
  Read<std::uint64_t> uint(std::uint64_t key, std::string_view field) const;
  Read<bool> boolean(std::uint64_t key, std::string_view field) const;
  Read<std::string_view> text(std::uint64_t key, std::string_view field) const;
  Read<std::span<const std::uint8_t>> bytes(std::uint64_t key, std::string_view field) const;
  // The nested map (never null).
  Read<const qor_cbor::Map*> map(std::uint64_t key, std::string_view field) const;
  // An array of 1 to 1000 items.
  Read<std::span<const qor_cbor::Value>> array(std::uint64_t key, std::string_view field) const;
  // Exactly [Unsigned, Unsigned] with the first not greater than the second.
  Read<Range> range(std::uint64_t key, std::string_view field) const;
  // As `array`, every item a text.
  Read<std::vector<std::string_view>> texts(std::uint64_t key, std::string_view field) const;
  // As `array`, every item a 32-byte byte string.
  Read<std::vector<ids::Hash32>> hashes(std::uint64_t key, std::string_view field) const;

  Read<std::optional<std::string_view>> opt_text(std::uint64_t key, std::string_view field) const;
  Read<std::optional<std::uint64_t>> opt_uint(std::uint64_t key, std::string_view field) const;

  const qor_cbor::Map& raw() const { return *map_; }

 private:
  Read<const qor_cbor::Value*> required(std::uint64_t key, std::string_view field) const;

  const qor_cbor::Map* map_;
};

// The refusal texts, for rules that check more than a reader does.
std::string missing(std::uint64_t key, std::string_view field);
std::string wrong_type(std::uint64_t key, std::string_view field);

// [start, end] as a CBOR array of two unsigned numbers, as ranges are stored.
qor_cbor::Value range_value(std::uint64_t start, std::uint64_t end);

// ---- templates ----

template <std::size_t N>
Read<std::array<std::uint8_t, N>> Body::fixed(std::uint64_t key, std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  auto out = (*v)->template as_fixed<N>();
  if (!out) return std::unexpected(wrong_type(key, field));
  return *out;
}

template <std::size_t N>
Read<std::optional<std::array<std::uint8_t, N>>> Body::opt_fixed(std::uint64_t key,
                                                                 std::string_view field) const {
  const qor_cbor::Value* v = map_->get_u(key);
  if (v == nullptr) return std::optional<std::array<std::uint8_t, N>>{};
  auto out = v->template as_fixed<N>();
  if (!out) return std::unexpected(wrong_type(key, field));
  return out;
}

}  // namespace qor_record::rules
