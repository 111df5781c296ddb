/*
 * Keeps a map as a vector of pairs sorted by key_order, with no key twice as long as append_sorted
 * gets its keys in order. Lookups, inserts and removals start with a binary search, and unsigned
 * keys take a shorter path that compares plain numbers. An insert goes in at the index the search
 * returns, which is what keeps the vector sorted for the next search.
 */
#include <utility>

#include "qor/cbor/value.hpp"

namespace qor_cbor {

// When the key is absent, the index returned is where it has to be inserted. Throughout the loop,
// pairs before lo sort below the key and pairs from hi on sort above it.
Map::Search Map::search(const Value& key) const {
  if (const std::uint64_t* k = key.uint_if()) return search_u(*k);
  std::size_t lo = 0, hi = pairs_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto c = key_order(pairs_[mid].first, key);
    if (c == 0) return {mid, true};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
}

// The pointer aims into the vector, so a later insert or remove can leave it dangling.
const Value* Map::get(const Value& key) const {
  const auto s = search(key);
  return s.found ? &pairs_[s.index].second : nullptr;
}

Value* Map::get(const Value& key) {
  const auto s = search(key);
  return s.found ? &pairs_[s.index].second : nullptr;
}

// Unsigned keys sort before every other kind and among themselves in
// numeric order, so an unsigned key is found by comparing numbers alone,
// without building a value. Bodies and envelopes mostly hold the keys 0, 1,
// 2, ... in turn: the pair at the key's own index is looked at first.
Map::Search Map::search_u(std::uint64_t k) const {
  const std::size_t n = pairs_.size();
  // With keys 0, 1, 2, 5, looking for 2 hits at index 2 at once, while 3 finds 5 at index 3 and
  // goes on to the binary search.
  if (k < n) {
    if (const std::uint64_t* at = pairs_[k].first.uint_if(); at != nullptr && *at == k) {
      return {static_cast<std::size_t>(k), true};
    }
  }
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint64_t* at = pairs_[mid].first.uint_if();
    // A null pointer means a key of another kind, which sorts after the unsigned ones, so the
    // search moves left as it does for a larger number.
    if (at == nullptr || *at > k) {
      hi = mid;
    } else if (*at < k) {
      lo = mid + 1;
    } else {
      return {mid, true};
    }
  }
  return {lo, false};
}

const Value* Map::get_u(std::uint64_t k) const {
  const auto s = search_u(k);
  return s.found ? &pairs_[s.index].second : nullptr;
}

Value* Map::get_u(std::uint64_t k) {
  const auto s = search_u(k);
  return s.found ? &pairs_[s.index].second : nullptr;
}

// An absent key and a value of another kind give the same empty answer.
std::optional<std::uint64_t> Map::get_uint(const Value& key) const {
  const Value* v = get(key);
  return v ? v->as_uint() : std::nullopt;
}

std::optional<bool> Map::get_bool(const Value& key) const {
  const Value* v = get(key);
  return v ? v->as_bool() : std::nullopt;
}

const std::string* Map::get_text(const Value& key) const {
  const Value* v = get(key);
  return v ? v->as_text() : nullptr;
}

const Bytes* Map::get_bytes(const Value& key) const {
  const Value* v = get(key);
  return v ? v->as_bytes() : nullptr;
}

const Array* Map::get_array(const Value& key) const {
  const Value* v = get(key);
  return v ? v->as_array() : nullptr;
}

const Map* Map::get_map(const Value& key) const {
  const Value* v = get(key);
  return v ? v->as_map() : nullptr;
}

std::optional<Value> Map::insert(Value key, Value value) {
  const auto s = search(key);
  // Only the value is replaced; the stored key stays and the old value goes back to the caller.
  if (s.found) return std::exchange(pairs_[s.index].second, std::move(value));
  pairs_.emplace(pairs_.begin() + static_cast<std::ptrdiff_t>(s.index), std::move(key),
                 std::move(value));
  return std::nullopt;
}

std::optional<Value> Map::remove(const Value& key) {
  const auto s = search(key);
  if (!s.found) return std::nullopt;
  // The value is moved out first because erase destroys or overwrites its slot.
  Value old = std::move(pairs_[s.index].second);
  pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(s.index));
  return old;
}

Map Map::with(Value key, Value value) && {
  insert(std::move(key), std::move(value));
  return std::move(*this);
}

Map Map::with(Value key, Value value) const& {
  Map copy = *this;
  copy.insert(std::move(key), std::move(value));
  return copy;
}

bool Map::operator==(const Map& other) const { return pairs_ == other.pairs_; }

// Nothing is checked here: the key must sort after the last one stored, or later searches will
// miss pairs.
void Map::append_sorted(Value key, Value value) {
  pairs_.emplace_back(std::move(key), std::move(value));
}

}  // namespace qor_cbor
