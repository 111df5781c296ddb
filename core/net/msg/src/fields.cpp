/*
 * Looks up one key of a map, checks the kind and size of its value and returns a copy, a borrowed
 * array or an error carrying that key. Optional readers test for presence first and then mostly
 * hand over to the required reader, so a present but malformed value is still an error and never
 * counts as absent. List readers work in two stages: the array and its length are checked first,
 * then each item is converted.
 */
#include "qor/net/msg/fields.hpp"

#include <algorithm>

namespace qor_net::msg {

using qor_cbor::Array;
using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_cbor::Value;

namespace {

// Decoded texts are valid UTF-8, so the scalar values are the bytes that do
// not continue a sequence.
std::size_t scalar_count(const std::string& s) {
  // Continuation bytes have the form 10xxxxxx. For the bytes C3 A9, C3 masks to C0 and is counted,
  // A9 masks to 80 and is not, which gives one character.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The limit is inclusive and counts bytes: with max 1024, a text of 1024 bytes passes and one of
// 1025 is above_limit.
Read<std::string> text_of(const Value& v, std::uint64_t key, std::size_t max) {
  const std::string* t = v.as_text();
  if (t == nullptr) return std::unexpected(MsgError::wrong_type(key));
  if (t->size() > max) return std::unexpected(MsgError::above_limit(key));
  return *t;
}

// A present optional field: the required reader's value or error.
template <class T>
Read<std::optional<T>> present(Read<T> r) {
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

}  // namespace

Read<std::uint64_t> Fields::uint(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  auto n = v->as_uint();
  if (!n) return std::unexpected(MsgError::wrong_type(key));
  return *n;
}

// The required reader looks the key up again, but after this test it cannot answer missing.
Read<std::optional<std::uint64_t>> Fields::opt_uint(const Map& m, std::uint64_t key) {
  if (m.get_u(key) == nullptr) return std::nullopt;
  return present(uint(m, key));
}

Read<bool> Fields::boolean(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  auto b = v->as_bool();
  if (!b) return std::unexpected(MsgError::wrong_type(key));
  return *b;
}

Read<std::optional<bool>> Fields::opt_bool(const Map& m, std::uint64_t key) {
  if (m.get_u(key) == nullptr) return std::nullopt;
  return present(boolean(m, key));
}

Read<std::string> Fields::text(const Map& m, std::uint64_t key, std::size_t max) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  return text_of(*v, key, max);
}

Read<std::optional<std::string>> Fields::opt_text(const Map& m, std::uint64_t key,
                                                  std::size_t max) {
  if (m.get_u(key) == nullptr) return std::nullopt;
  return present(text(m, key, max));
}

// Both limits apply, bytes first, and both report above_limit. 64 characters of four bytes each
// are 256 bytes and pass; 65 ASCII letters fail although they are only 65 bytes.
Read<std::string> Fields::name(const Map& m, std::uint64_t key) {
  auto t = text(m, key);
  if (t && scalar_count(*t) > max_name_chars) return std::unexpected(MsgError::above_limit(key));
  return t;
}

Read<std::optional<std::string>> Fields::opt_name(const Map& m, std::uint64_t key) {
  if (m.get_u(key) == nullptr) return std::nullopt;
  return present(name(m, key));
}

Read<Bytes> Fields::bytes(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  const Bytes* b = v->as_bytes();
  if (b == nullptr) return std::unexpected(MsgError::wrong_type(key));
  return *b;
}

Read<std::optional<Bytes>> Fields::opt_bytes(const Map& m, std::uint64_t key) {
  if (m.get_u(key) == nullptr) return std::nullopt;
  return present(bytes(m, key));
}

// The array is not copied, so the map must stay alive and unchanged while the caller uses the
// pointer.
Read<const Array*> Fields::array(const Map& m, std::uint64_t key, std::size_t max) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  const Array* a = v->as_array();
  if (a == nullptr) return std::unexpected(MsgError::wrong_type(key));
  if (a->size() > max) return std::unexpected(MsgError::above_limit(key));
  return a;
}

// Absence gives a pointer to a shared empty array that lives as long as the program, so callers
// can loop over a successful result without a null test.
Read<const Array*> Fields::opt_array(const Map& m, std::uint64_t key, std::size_t max) {
  static const Array kEmpty;
  if (m.get_u(key) == nullptr) return &kEmpty;
  return array(m, key, max);
}

namespace {

// Takes the result of array or opt_array whole, so that their error passes straight through. An
// item has no key of its own: a wrong kind or an over-long text in it is reported under the list's
// key, and one bad item refuses the whole list.
Read<std::vector<std::string>> texts_of(Read<const Array*> a, std::uint64_t key) {
  if (!a) return std::unexpected(a.error());
  std::vector<std::string> out;
  // The length was held to the caller's max before this point, which bounds what a received list
  // can make us reserve.
  out.reserve((*a)->size());
  for (const Value& item : **a) {
    auto t = text_of(item, key, max_text);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Unlike texts_of, this puts no limit on the size of an item; only the number of items is bounded.
Read<std::vector<Bytes>> bytes_of(Read<const Array*> a, std::uint64_t key) {
  if (!a) return std::unexpected(a.error());
  std::vector<Bytes> out;
  out.reserve((*a)->size());
  for (const Value& item : **a) {
    const Bytes* b = item.as_bytes();
    if (b == nullptr) return std::unexpected(MsgError::wrong_type(key));
    out.push_back(*b);
  }
  return out;
}

}  // namespace

Read<std::vector<std::string>> Fields::texts(const Map& m, std::uint64_t key, std::size_t max) {
  return texts_of(array(m, key, max), key);
}

Read<std::vector<std::string>> Fields::opt_texts(const Map& m, std::uint64_t key, std::size_t max) {
  return texts_of(opt_array(m, key, max), key);
}

Read<std::vector<Bytes>> Fields::bytes_list(const Map& m, std::uint64_t key, std::size_t max) {
  return bytes_of(array(m, key, max), key);
}

Read<std::vector<Bytes>> Fields::opt_bytes_list(const Map& m, std::uint64_t key, std::size_t max) {
  return bytes_of(opt_array(m, key, max), key);
}

Read<qor_record::hlc::Hlc> Fields::hlc(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  // Whatever reason from_value has to refuse the value, the caller sees wrong_type.
  auto h = qor_record::hlc::Hlc::from_value(*v);
  if (!h) return std::unexpected(MsgError::wrong_type(key));
  return *h;
}

// There is no required reader for maps to hand over to, so the kind is checked here. The nested
// map is returned as a copy.
Read<std::optional<Map>> Fields::opt_map(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::nullopt;
  const Map* inner = v->as_map();
  if (inner == nullptr) return std::unexpected(MsgError::wrong_type(key));
  return *inner;
}

}  // namespace qor_net::msg
