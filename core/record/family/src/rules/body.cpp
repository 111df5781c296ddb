/*
 * Reads typed fields from the CBOR map of an entry body and turns each problem into a message that
 * names the key and field. The plain readers go through required(), so a missing key is an error
 * for them, while the optional ones look the key up themselves and report absence as an empty
 * value. List readers build on array(), which limits the item count. Text, bytes, map and array
 * results point into the body map, so they must not outlive it.
 */
#include "qor/record/family/rules/body.hpp"

#include <limits>

#include <fmt/format.h>

namespace qor_record::rules {

std::string missing(std::uint64_t key, std::string_view field) {
  return fmt::format("body key {} ({}) missing", key, field);
}

std::string wrong_type(std::uint64_t key, std::string_view field) {
  return fmt::format("body key {} ({}) has the wrong type", key, field);
}

namespace {

std::string item_count(std::uint64_t key, std::string_view field, std::size_t n) {
  return fmt::format("body key {} ({}): {} items, allowed 1 to {}", key, field, n, max_items);
}

// The largest value that both CBOR integer forms can carry into an int64 without overflow.
constexpr std::uint64_t int64_max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// A present value of the wrong type still succeeds here; checking the type is left to the caller.
Read<const qor_cbor::Value*> Body::required(std::uint64_t key, std::string_view field) const {
  const qor_cbor::Value* v = map_->get_u(key);
  if (v == nullptr) return std::unexpected(missing(key, field));
  return v;
}

Read<std::int64_t> Body::integer(std::uint64_t key, std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  // A larger unsigned value is not clipped. It fails this test, is not negative either, and ends
  // as a wrong type.
  if (auto u = (*v)->as_uint(); u && *u <= int64_max) return static_cast<std::int64_t>(*u);
  // A negative value is -1 - n; n up to 2^63 - 1 reaches -2^63.
  if (auto n = (*v)->as_negative(); n && *n <= int64_max) return -1 - static_cast<std::int64_t>(*n);
  return std::unexpected(wrong_type(key, field));
}

Read<std::uint64_t> Body::uint(std::uint64_t key, std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto u = (*v)->as_uint()) return *u;
  return std::unexpected(wrong_type(key, field));
}

Read<bool> Body::boolean(std::uint64_t key, std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto b = (*v)->as_bool()) return *b;
  return std::unexpected(wrong_type(key, field));
}

Read<std::string_view> Body::text(std::uint64_t key, std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  // The view borrows the string inside the map, so a caller that keeps the text has to copy it.
  if (const std::string* t = (*v)->as_text()) return std::string_view{*t};
  return std::unexpected(wrong_type(key, field));
}

Read<std::span<const std::uint8_t>> Body::bytes(std::uint64_t key, std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  if (const qor_cbor::Bytes* b = (*v)->as_bytes()) return std::span<const std::uint8_t>{*b};
  return std::unexpected(wrong_type(key, field));
}

Read<const qor_cbor::Map*> Body::map(std::uint64_t key, std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  if (const qor_cbor::Map* m = (*v)->as_map()) return m;
  return std::unexpected(wrong_type(key, field));
}

Read<std::span<const qor_cbor::Value>> Body::array(std::uint64_t key,
                                                   std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  const qor_cbor::Array* a = (*v)->as_array();
  if (a == nullptr) return std::unexpected(wrong_type(key, field));
  // An empty list is refused as well as one that is too long, so callers can count on a first
  // item. A field that may have no items has to be left out of the body.
  if (a->empty() || a->size() > max_items)
    return std::unexpected(item_count(key, field, a->size()));
  return std::span<const qor_cbor::Value>{*a};
}

Read<Range> Body::range(std::uint64_t key, std::string_view field) const {
  auto v = required(key, field);
  if (!v) return std::unexpected(std::move(v.error()));
  const qor_cbor::Array* a = (*v)->as_array();
  // The pair is checked here and not through array(), so a wrong length is reported as a wrong
  // type, not as an item count.
  if (a == nullptr || a->size() != 2) return std::unexpected(wrong_type(key, field));
  const auto start = (*a)[0].as_uint();
  const auto end = (*a)[1].as_uint();
  if (!start || !end) return std::unexpected(wrong_type(key, field));
  // Equal ends are allowed: [5, 5] is read as a range, while [6, 5] is refused.
  if (*start > *end)
    return std::unexpected(fmt::format("body key {} ({}): start after end", key, field));
  return Range{*start, *end};
}

Read<std::vector<std::string_view>> Body::texts(std::uint64_t key, std::string_view field) const {
  auto items = array(key, field);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<std::string_view> out;
  out.reserve(items->size());
  for (const qor_cbor::Value& item : *items) {
    const std::string* t = item.as_text();
    // One item of the wrong type fails the whole list; no partial result is returned.
    if (t == nullptr) return std::unexpected(wrong_type(key, field));
    out.emplace_back(*t);
  }
  return out;
}

Read<std::vector<ids::Hash32>> Body::hashes(std::uint64_t key, std::string_view field) const {
  auto items = array(key, field);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<ids::Hash32> out;
  out.reserve(items->size());
  for (const qor_cbor::Value& item : *items) {
    auto bytes = item.as_fixed<ids::Hash32::size>();
    if (!bytes) return std::unexpected(wrong_type(key, field));
    // Unlike the views from texts(), these hashes are copies and stay valid after the body is
    // gone.
    out.push_back(ids::Hash32{*bytes});
  }
  return out;
}

// There are three outcomes: an error for a wrong type, success with an empty optional for a
// missing key, and success with a view. Callers test the result first and the optional inside it
// second.
Read<std::optional<std::string_view>> Body::opt_text(std::uint64_t key,
                                                     std::string_view field) const {
  const qor_cbor::Value* v = map_->get_u(key);
  if (v == nullptr) return std::optional<std::string_view>{};
  if (const std::string* t = v->as_text()) return std::optional<std::string_view>{*t};
  return std::unexpected(wrong_type(key, field));
}

Read<std::optional<std::uint64_t>> Body::opt_uint(std::uint64_t key, std::string_view field) const {
  const qor_cbor::Value* v = map_->get_u(key);
  if (v == nullptr) return std::optional<std::uint64_t>{};
  if (auto u = v->as_uint()) return std::optional<std::uint64_t>{*u};
  return std::unexpected(wrong_type(key, field));
}

// Builds the same two-item array, start first, that Body::range reads. It does not check the
// order, so the caller must pass a start that is not after the end.
qor_cbor::Value range_value(std::uint64_t start, std::uint64_t end) {
  return qor_cbor::Value::array({qor_cbor::Value(start), qor_cbor::Value(end)});
}

}  // namespace qor_record::rules
