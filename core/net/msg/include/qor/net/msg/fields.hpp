#pragma once
// Typed readers of a message map's integer keys, shared by every message
// decoder of the peer protocols. Each gives the value or the MsgError that
// names the key: missing for an absent required key, wrong_type for a value
// of another kind (or, for fixed, another length), above_limit for a text or
// list over its limit. Over-long values are refused, never cut. The opt_
// readers allow absence; absent lists read as empty.
//
//   auto name = Fields::text(map, 3);                // std::expected<std::string, MsgError>
//   auto family = Fields::fixed<16>(map, 7);
//   auto addrs = Fields::opt_texts(map, 11);         // at most 16
//   auto clock = Fields::uint(map, 13);

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/net/msg/msg_error.hpp"
#include "qor/record/formats/hlc.hpp"

namespace qor_net::msg {

// Unless a field says otherwise, a text is at most this many bytes of UTF-8.
inline constexpr std::size_t max_text = 1024;
// A name is also at most this many characters (Unicode scalar values).
inline constexpr std::size_t max_name_chars = 64;
// The default maxima of opt_texts and opt_bytes_list.
inline constexpr std::size_t max_opt_texts = 16;
inline constexpr std::size_t max_opt_bytes_list = 64;

template <class T>
using Read = std::expected<T, MsgError>;

struct Fields {
  using Map = qor_cbor::Map;
  using Bytes = qor_cbor::Bytes;

  static Read<std::uint64_t> uint(const Map& m, std::uint64_t key);
  static Read<std::optional<std::uint64_t>> opt_uint(const Map& m, std::uint64_t key);
  static Read<bool> boolean(const Map& m, std::uint64_t key);
  static Read<std::optional<bool>> opt_bool(const Map& m, std::uint64_t key);

  // A byte string of exactly N bytes.
  template <std::size_t N>
  static Read<std::array<std::uint8_t, N>> fixed(const Map& m, std::uint64_t key);
  template <std::size_t N>
  static Read<std::optional<std::array<std::uint8_t, N>>> opt_fixed(const Map& m,
                                                                    std::uint64_t key);

  // A text of at most `max` bytes.
  static Read<std::string> text(const Map& m, std::uint64_t key, std::size_t max = max_text);
  static Read<std::optional<std::string>> opt_text(const Map& m, std::uint64_t key,
                                                   std::size_t max = max_text);
  // A text of at most max_text bytes and max_name_chars characters.
  static Read<std::string> name(const Map& m, std::uint64_t key);
  static Read<std::optional<std::string>> opt_name(const Map& m, std::uint64_t key);

  // A byte string of any length.
  static Read<Bytes> bytes(const Map& m, std::uint64_t key);
  static Read<std::optional<Bytes>> opt_bytes(const Map& m, std::uint64_t key);

  // An array of at most `max` texts, each at most max_text bytes.
  static Read<std::vector<std::string>> texts(const Map& m, std::uint64_t key, std::size_t max);
  static Read<std::vector<std::string>> opt_texts(const Map& m, std::uint64_t key,
                                                  std::size_t max = max_opt_texts);
  // An array of at most `max` byte strings of any length.
  static Read<std::vector<Bytes>> bytes_list(const Map& m, std::uint64_t key, std::size_t max);
  static Read<std::vector<Bytes>> opt_bytes_list(const Map& m, std::uint64_t key,
                                                 std::size_t max = max_opt_bytes_list);

  // A hybrid clock value: [wall ms, counter below 2^32].
  static Read<qor_record::hlc::Hlc> hlc(const Map& m, std::uint64_t key);
  static Read<std::optional<Map>> opt_map(const Map& m, std::uint64_t key);

  // The elements of an array of at most `max` items: wrong_type when the
  // value is not an array, above_limit when it is longer; for readers of
  // lists of structured items.
  static Read<const qor_cbor::Array*> array(const Map& m, std::uint64_t key, std::size_t max);
  static Read<const qor_cbor::Array*> opt_array(const Map& m, std::uint64_t key, std::size_t max);
};

template <std::size_t N>
Read<std::array<std::uint8_t, N>> Fields::fixed(const Map& m, std::uint64_t key) {
  const qor_cbor::Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  auto out = v->as_fixed<N>();
  if (!out) return std::unexpected(MsgError::wrong_type(key));
  return *out;
}

template <std::size_t N>
Read<std::optional<std::array<std::uint8_t, N>>> Fields::opt_fixed(const Map& m,
                                                                   std::uint64_t key) {
  if (m.get_u(key) == nullptr) return std::nullopt;
  auto out = fixed<N>(m, key);
  if (!out) return std::unexpected(out.error());
  return *out;
}

}  // namespace qor_net::msg
