#pragma once
// The value model of deterministic CBOR: `Value` (one item) and `Map` (an
// ordered map of values). Everything that is signed, stored as a record or
// sent to a peer is built from these and encoded with `Value::encode`; one
// value has exactly one encoding, so a signature over the bytes is a signature
// over the value.
//
// The subset: unsigned and negative integers, byte strings, UTF-8 text,
// arrays, maps and booleans. No floats, tags, null/undefined or indefinite
// lengths exist, so they cannot be built and are refused when decoded.
//
// Building a message or record body:
//
//   qor_cbor::Map body = qor_cbor::Map{}
//       .with(0, std::uint64_t{7})           // unsigned key, unsigned value
//       .with(1, "kitchen")                  // text value
//       .with(2, device.bytes)               // std::array<uint8_t, N> -> bytes
//       .with_opt(3, maybe_name);            // left out when nullopt
//   std::vector<std::uint8_t> wire = qor_cbor::Value(body).encode();
//
// Reading one back (see decode.hpp for `decode`):
//
//   auto v = qor_cbor::decode(wire);          // std::expected<Value, CborError>
//   const qor_cbor::Map* m = v ? v->as_map() : nullptr;
//   std::optional<std::uint64_t> n = m->get_uint(0);   // nullopt: absent or not unsigned
//   const std::string* name = m->get_text(1);           // nullptr: absent or not text
//   std::optional<std::array<std::uint8_t, 32>> id = m->get_fixed<32>(2);
//   const qor_cbor::Value* raw = m->get_u(3);           // any kind, nullptr when absent
//
// Integers convert implicitly: any non-negative integer becomes `Unsigned`,
// a negative one the matching `Negative`. Strings become `Text`; byte
// vectors, spans and fixed arrays of std::uint8_t become `Bytes`; `bool`
// becomes `Bool` (only a real bool: pointers never turn into booleans).
//
// Text values are expected to hold valid UTF-8. The encoder writes them as
// given (encoding never fails); the decoder refuses invalid UTF-8, so a
// writer that puts arbitrary bytes into a text makes bytes no reader accepts.

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qor_cbor {

class Value;
class Map;

using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

// A CBOR negative integer, stored as its argument n: the number meant is
// -1 - n, so n == 0 is -1 and n == UINT64_MAX is -2^64.
struct Negative {
  std::uint64_t n = 0;
  bool operator==(const Negative&) const = default;
};

namespace detail {
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;
}  // namespace detail

// An ordered map of CBOR values. Pairs are kept sorted by the bytewise order
// of the deterministic encodings of their keys (RFC 8949, 4.2.1), so that
// encoding needs no sorting step. Consequences of that order: unsigned keys
// come before negative ones, those before byte strings, those before text;
// unsigned keys are in numeric order; a shorter text comes before a longer
// one ("b" before "aa"). Keys are unique.
//
// The program's messages and records use small unsigned keys; `get_u` and
// the typed readers (`get_uint`, `get_text`, ...) are how fields are read.
// Every lookup is a binary search.
class Map {
 public:
  using Pair = std::pair<Value, Value>;
  using const_iterator = std::vector<Pair>::const_iterator;

  // Where a key is, or where it would go.
  struct Search {
    std::size_t index = 0;  // the pair's index, or the insertion index
    bool found = false;
  };

  Map() = default;

  Search search(const Value& key) const;
  // `search` of the unsigned key k.
  Search search_u(std::uint64_t k) const;

  // The value under `key`, or nullptr.
  const Value* get(const Value& key) const;
  Value* get(const Value& key);
  // `get` of the unsigned key k: how every field of a message is found.
  const Value* get_u(std::uint64_t k) const;
  Value* get_u(std::uint64_t k);

  // Typed readers: the value under `key` when it is of the wanted kind;
  // nullopt / nullptr when the key is absent or holds another kind (or, for
  // get_fixed, a byte string of another length). Callers that must tell
  // "missing" from "wrong type" use `get`/`get_u` and the `as_*` readers.
  std::optional<std::uint64_t> get_uint(const Value& key) const;
  std::optional<bool> get_bool(const Value& key) const;
  const std::string* get_text(const Value& key) const;
  const Bytes* get_bytes(const Value& key) const;
  const Array* get_array(const Value& key) const;
  const Map* get_map(const Value& key) const;
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> get_fixed(const Value& key) const;

  // Stores the pair at its place in the order. Returns the value it replaced
  // when the key was present, nullopt otherwise.
  std::optional<Value> insert(Value key, Value value);
  // Removes the pair; returns its value, or nullopt when the key is absent.
  std::optional<Value> remove(const Value& key);

  // `insert` on a map taken by value, for building a message as one chain:
  // `Map{}.with(0, a).with(1, b)`. A key given twice keeps the later value.
  Map with(Value key, Value value) &&;
  Map with(Value key, Value value) const&;
  // `with` when `value` holds something; the map unchanged when it is empty.
  // Absent optional fields are left out, never written as a null.
  template <class T>
  Map with_opt(Value key, const std::optional<T>& value) &&;
  template <class T>
  Map with_opt(Value key, const std::optional<T>& value) const&;

  // The pairs in their stored (sorted) order.
  const std::vector<Pair>& iter() const { return pairs_; }
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;

  // Defined where Value is complete: some compilers instantiate the pair
  // type for a defaulted comparison inside the class.
  bool operator==(const Map& other) const;

 private:
  friend class Decoder;
  // For the decoder, which has already checked the order on the raw bytes.
  void append_sorted(Value key, Value value);

  std::vector<Pair> pairs_;
};

// One CBOR item. Owns its contents; copying copies deeply. A
// default-constructed Value is `Unsigned` 0.
class Value {
 public:
  // The variants, in the order of their CBOR major types.
  enum class Kind : std::uint8_t { unsigned_int, negative, bytes, text, array, map, boolean };

  Value() : v_(std::in_place_type<std::uint64_t>, 0) {}

  template <detail::Integer T>
  Value(T n) : v_(from_integer(n)) {}
  Value(Negative n) : v_(std::in_place_type<Negative>, n) {}
  template <std::same_as<bool> B>
  Value(B b) : v_(std::in_place_type<bool>, b) {}
  Value(std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(std::nullptr_t) = delete;  // there is no null
  Value(Bytes b) : v_(std::in_place_type<Bytes>, std::move(b)) {}
  Value(std::span<const std::uint8_t> b) : v_(std::in_place_type<Bytes>, b.begin(), b.end()) {}
  template <std::size_t N>
  Value(const std::array<std::uint8_t, N>& b) : v_(std::in_place_type<Bytes>, b.begin(), b.end()) {}
  Value(Array a) : v_(std::in_place_type<Array>, std::move(a)) {}
  Value(const std::vector<std::string>& texts);
  Value(Map m) : v_(std::in_place_type<Map>, std::move(m)) {}

  // Named builders for when the implicit conversions would read unclearly.
  static Value array(Array items) { return Value(std::move(items)); }
  static Value bytes(std::span<const std::uint8_t> b) { return Value(b); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Readers: the content when the value is of that kind; nullopt / nullptr
  // otherwise.
  std::optional<std::uint64_t> as_uint() const {
    if (const auto* n = std::get_if<std::uint64_t>(&v_)) return *n;
    return std::nullopt;
  }
  // The number itself, without a copy; nullptr for any other kind.
  const std::uint64_t* uint_if() const { return std::get_if<std::uint64_t>(&v_); }
  // The argument n of a negative integer (the number is -1 - n).
  std::optional<std::uint64_t> as_negative() const {
    if (const auto* n = std::get_if<Negative>(&v_)) return n->n;
    return std::nullopt;
  }
  std::optional<bool> as_bool() const {
    if (const auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
  }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  std::string* as_text() { return std::get_if<std::string>(&v_); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
  Bytes* as_bytes() { return std::get_if<Bytes>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }
  Map* as_map() { return std::get_if<Map>(&v_); }
  // A byte string of exactly N bytes, as an array.
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> as_fixed() const;

  // The deterministic encoding. Never fails.
  Bytes encode() const;
  // Appends the deterministic encoding to `out`.
  void encode_into(Bytes& out) const;

  // Equal values have equal encodings and the reverse.
  bool operator==(const Value&) const = default;

 private:
  using Storage = std::variant<std::uint64_t, Negative, Bytes, std::string, Array, Map, bool>;

  template <class T>
  static Storage from_integer(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        // -1 - n, computed without overflow for the most negative value.
        return Negative{static_cast<std::uint64_t>(-(n + 1))};
      }
    }
    return static_cast<std::uint64_t>(n);
  }

  Storage v_;
};

// The order of keys in a map: the bytewise order of the two values'
// deterministic encodings, shorter-prefix first. Worked out on the values
// without encoding them.
std::strong_ordering key_order(const Value& a, const Value& b);

// CBOR diagnostic notation (RFC 8949, 8), for test output and debugging:
// 1, -5, h'00ff', "text", [1, 2], {1: true}.
std::string diagnostic(const Value& v);
std::ostream& operator<<(std::ostream& os, const Value& v);
std::ostream& operator<<(std::ostream& os, const Map& m);

// ---- inline definitions that need Value complete ----

inline Map::const_iterator Map::begin() const { return pairs_.begin(); }
inline Map::const_iterator Map::end() const { return pairs_.end(); }
inline std::size_t Map::size() const { return pairs_.size(); }
inline bool Map::empty() const { return pairs_.empty(); }

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> Value::as_fixed() const {
  const Bytes* b = as_bytes();
  if (b == nullptr || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*b)[i];
  return out;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> Map::get_fixed(const Value& key) const {
  const Value* v = get(key);
  return v ? v->as_fixed<N>() : std::nullopt;
}

template <class T>
Map Map::with_opt(Value key, const std::optional<T>& value) && {
  if (value) insert(std::move(key), Value(*value));
  return std::move(*this);
}

template <class T>
Map Map::with_opt(Value key, const std::optional<T>& value) const& {
  return Map(*this).with_opt(std::move(key), value);
}

}  // namespace qor_cbor
