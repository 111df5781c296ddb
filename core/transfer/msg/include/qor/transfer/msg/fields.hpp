#pragma once
// The field readers of every transfer message: the peer wire format's
// readers (texts limited in UTF-8 bytes, unsigned integers, booleans) and
// the ones the transfer protocols add: 32-byte hashes, signed 64-bit
// integers and lists checked for length before any item is read. The one
// decoding error is the wire format's `MsgError`; its above_limit is the
// "key N is above its limit" of an over-long text or list.
//
//   auto id = Fields::text(m, 1, 256);                   // Read<std::string>
//   auto h = Fields::opt_hash(m, 12);                    // Read<std::optional<Hash32>>
//   auto when = Fields::i64(m, 13);                      // Read<std::int64_t>
//   auto items = Fields::maps(m, 2, 500, &Item::from_value);  // Read<std::vector<Item>>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/msg/fields.hpp"
#include "qor/net/msg/msg_error.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_transfer::msg {

using qor_net::msg::message_type;
using qor_net::msg::MsgError;
using qor_net::msg::Read;
using Hash32 = qor_record::ids::Hash32;

struct Fields : qor_net::msg::Fields {
  // A byte string of exactly 32 bytes.
  static Read<Hash32> hash(const Map& m, std::uint64_t key);
  static Read<std::optional<Hash32>> opt_hash(const Map& m, std::uint64_t key);

  // An unsigned integer up to 2^63 - 1, or a negative integer down to
  // -2^63; anything else (other kinds, values that do not fit) is
  // wrong_type.
  static Read<std::int64_t> i64(const Map& m, std::uint64_t key);
  static Read<std::optional<std::int64_t>> opt_i64(const Map& m, std::uint64_t key);
  // The same test on a value that is not under a key (an item of a list).
  static std::optional<std::int64_t> as_i64(const qor_cbor::Value& v);

  // An array of at most `max` byte strings of exactly 32 bytes; an item of
  // another kind or length is wrong_type of the list's key.
  static Read<std::vector<Hash32>> hashes(const Map& m, std::uint64_t key, std::size_t max);
  static Read<std::vector<Hash32>> opt_hashes(const Map& m, std::uint64_t key, std::size_t max);

  // An array of at most `max` maps, each read by `read(const Map&)` in
  // order; the length is checked before any item, an item that is not a
  // map is wrong_type of the list's key, and the first item's own error is
  // the error of the whole list.
  template <class F>
  static auto maps(const Map& m, std::uint64_t key, std::size_t max, F&& read)
      -> Read<std::vector<typename std::invoke_result_t<F, const Map&>::value_type>>;
  template <class F>
  static auto opt_maps(const Map& m, std::uint64_t key, std::size_t max, F&& read)
      -> Read<std::vector<typename std::invoke_result_t<F, const Map&>::value_type>>;

 private:
  template <class F>
  static auto maps_of(Read<const qor_cbor::Array*> a, std::uint64_t key, F&& read)
      -> Read<std::vector<typename std::invoke_result_t<F, const Map&>::value_type>>;
};

template <class F>
auto Fields::maps_of(Read<const qor_cbor::Array*> a, std::uint64_t key, F&& read)
    -> Read<std::vector<typename std::invoke_result_t<F, const Map&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Map&>::value_type;
  if (!a) return std::unexpected(a.error());
  std::vector<T> out;
  out.reserve((*a)->size());
  for (const qor_cbor::Value& v : **a) {
    const Map* item = v.as_map();
    if (item == nullptr) return std::unexpected(MsgError::wrong_type(key));
    auto got = read(*item);
    if (!got) return std::unexpected(got.error());
    out.push_back(std::move(*got));
  }
  return out;
}

template <class F>
auto Fields::maps(const Map& m, std::uint64_t key, std::size_t max, F&& read)
    -> Read<std::vector<typename std::invoke_result_t<F, const Map&>::value_type>> {
  return maps_of(array(m, key, max), key, std::forward<F>(read));
}

template <class F>
auto Fields::opt_maps(const Map& m, std::uint64_t key, std::size_t max, F&& read)
    -> Read<std::vector<typename std::invoke_result_t<F, const Map&>::value_type>> {
  return maps_of(opt_array(m, key, max), key, std::forward<F>(read));
}

// The array of the hashes' byte strings, for writers.
qor_cbor::Value hashes_value(const std::vector<Hash32>& hashes);

}  // namespace qor_transfer::msg
