/*
 * Reads hashes, signed integers and lists of hashes from CBOR maps, and names the key in each
 * error it creates. The readers of a single required value report an absent key as missing. Their
 * optional forms look for the key first and then call the required reader, so a malformed value is
 * an error and never passes for an absent one. Lists come from array or opt_array with their
 * length already checked, and one bad item fails the whole list.
 */
#include "qor/transfer/msg/fields.hpp"

#include <limits>

namespace qor_transfer::msg {

using qor_cbor::Value;

namespace {

constexpr std::uint64_t kMaxI64 =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Read<Hash32> hash_of(const Value& v, std::uint64_t key) {
  auto b = v.as_fixed<32>();
  if (!b) return std::unexpected(MsgError::wrong_type(key));
  return Hash32{*b};
}

Read<std::vector<Hash32>> hashes_of(Read<const qor_cbor::Array*> a, std::uint64_t key) {
  if (!a) return std::unexpected(a.error());
  std::vector<Hash32> out;
  out.reserve((*a)->size());
  for (const Value& item : **a) {
    auto h = hash_of(item, key);
    if (!h) return std::unexpected(h.error());
    out.push_back(*h);
  }
  return out;
}

}  // namespace

Read<Hash32> Fields::hash(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  return hash_of(*v, key);
}

Read<std::optional<Hash32>> Fields::opt_hash(const Map& m, std::uint64_t key) {
  // This nullopt is a success that holds an empty optional. Only std::unexpected makes the Read a
  // failure.
  if (m.get_u(key) == nullptr) return std::nullopt;
  auto h = hash(m, key);
  if (!h) return std::unexpected(h.error());
  return *h;
}

std::optional<std::int64_t> Fields::as_i64(const Value& v) {
  if (auto u = v.as_uint()) {
    if (*u > kMaxI64) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  // CBOR stores a negative integer as n, meaning -1 - n: 59 reads as -60, and 2^63 - 1 reads as
  // -2^63, the lowest value that fits. A larger n is refused.
  if (auto n = v.as_negative()) {
    if (*n > kMaxI64) return std::nullopt;
    // -1 - n, with n at most 2^63 - 1: no overflow.
    return -1 - static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

Read<std::int64_t> Fields::i64(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::unexpected(MsgError::missing(key));
  auto n = as_i64(*v);
  if (!n) return std::unexpected(MsgError::wrong_type(key));
  return *n;
}

Read<std::optional<std::int64_t>> Fields::opt_i64(const Map& m, std::uint64_t key) {
  if (m.get_u(key) == nullptr) return std::nullopt;
  auto n = i64(m, key);
  if (!n) return std::unexpected(n.error());
  return *n;
}

Read<std::vector<Hash32>> Fields::hashes(const Map& m, std::uint64_t key, std::size_t max) {
  return hashes_of(array(m, key, max), key);
}

Read<std::vector<Hash32>> Fields::opt_hashes(const Map& m, std::uint64_t key, std::size_t max) {
  return hashes_of(opt_array(m, key, max), key);
}

Value hashes_value(const std::vector<Hash32>& hashes) {
  qor_cbor::Array out;
  out.reserve(hashes.size());
  for (const Hash32& h : hashes) out.emplace_back(h.bytes);
  return Value(std::move(out));
}

}  // namespace qor_transfer::msg
