/*
 * Keeps the family's state as an ordered map from text keys to slots, with a hash index beside it
 * that holds iterators into the map. The map is the authority: the index may miss a key the map
 * has, so a miss there is followed by a map search. Writes change both together, and prefix walks
 * use the map's order alone. The readers further down build a key, fetch its value and decode it,
 * giving nothing when the value is absent or has the wrong shape.
 */
#include "qor/record/family/state/state.hpp"

#include <algorithm>
#include <set>

#include "qor/record/family/state/keys.hpp"

namespace qor_record::state {

std::optional<Role> role_of_code(std::uint64_t code) {
  if (code >= 1 && code <= 5) return static_cast<Role>(code);
  return std::nullopt;
}

// ---- the key index ----

std::uint64_t State::KeyIndex::hash(std::string_view key) {
  const std::uint64_t h = std::hash<std::string_view>{}(key);
  // Bucket hashes up to kRemoved are markers, so a real hash that low is moved up by 2 and cannot
  // be taken for one.
  return h <= kRemoved ? h + 2 : h;
}

const State::KeyIndex::Bucket* State::KeyIndex::locate(std::string_view key,
                                                       std::uint64_t h) const {
  if (buckets_.empty()) return nullptr;
  // Masking works as a remainder because rebuild makes the table size a power of two.
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = 0; i < kMaxProbe; ++i) {
    const Bucket& b = buckets_[(h + i) & mask];
    // An empty bucket ends the search, since add would have used it for this key. A removed bucket
    // does not, as the key may lie beyond it.
    if (b.hash == kEmpty) return nullptr;
    if (b.hash == h && b.it->first == key) return &b;
  }
  // Running out of probes says only that the key is not indexed, not that the map lacks it.
  return nullptr;
}

std::optional<State::Map::iterator> State::KeyIndex::find(std::string_view key,
                                                          std::uint64_t h) const {
  const Bucket* b = locate(key, h);
  if (b == nullptr) return std::nullopt;
  return b->it;
}

void State::KeyIndex::add(Map::iterator it, std::uint64_t h, Map& map) {
  // The table stays at most half used: with 16 buckets the eighth key still fits, and the ninth
  // causes a rebuild. A table with no buckets is also caught here, before the mask is taken from
  // its size.
  if (2 * (used_ + 1) > buckets_.size()) {
    // The map holds the key already, so the rebuilt table does too.
    rebuild(map);
    return;
  }
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = 0; i < kMaxProbe; ++i) {
    Bucket& b = buckets_[(h + i) & mask];
    if (b.hash == kEmpty || b.hash == kRemoved) {
      // A removed bucket was counted when it was first filled and remove does not lower the count,
      // so reusing it must not count it again. If no bucket within kMaxProbe is free, the key
      // stays out of the index and is found through the map.
      if (b.hash == kEmpty) ++used_;
      b = Bucket{h, it};
      return;
    }
  }
}

void State::KeyIndex::remove(std::string_view key, std::uint64_t h) {
  if (const Bucket* b = locate(key, h)) {
    Bucket& held = buckets_[static_cast<std::size_t>(b - buckets_.data())];
    // Marking the bucket empty instead would cut the probe path to keys placed after it.
    held = Bucket{kRemoved, {}};
  }
}

void State::KeyIndex::clear() {
  buckets_.clear();
  used_ = 0;
}

void State::KeyIndex::rebuild(Map& map) {
  // Room for twice the keys held, a third to a quarter full afterwards.
  std::size_t size = 16;
  while (size < 3 * map.size()) size *= 2;
  // Starting from empty buckets also drops the removed markers. With 100 keys the size goes from
  // 16 up to 512, the first doubling that reaches 300, and the next rebuild comes when used_ would
  // pass 256.
  buckets_.assign(size, Bucket{});
  used_ = 0;
  const std::size_t mask = size - 1;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::uint64_t h = hash(it->first);
    for (std::size_t i = 0; i < kMaxProbe; ++i) {
      Bucket& b = buckets_[(h + i) & mask];
      if (b.hash == kEmpty) {
        // A map iterator stays valid while other keys come and go, so a bucket needs no update
        // until its own key is erased.
        b = Bucket{h, it};
        ++used_;
        break;
      }
    }
  }
}

// ---- writes ----

void State::set(std::string key, qor_cbor::Value value, const OrderKey& at, const Hash32& entry) {
  // The hash is taken first because the key may be moved into the map below.
  const std::uint64_t h = KeyIndex::hash(key);
  if (auto held = index_.find(key, h)) {
    (*held)->second = Slot{std::move(value), at, entry};
    return;
  }
  // One search whether the key is new or not.
  auto it = map_.lower_bound(std::string_view(key));
  // The key can be here although the index missed it, when its probes ran out.
  if (it != map_.end() && it->first == key) {
    it->second = Slot{std::move(value), at, entry};
  } else {
    it = map_.emplace_hint(it, std::move(key), Slot{std::move(value), at, entry});
  }
  // This comes after the insert, since a rebuild inside add walks the map and must meet the new
  // key.
  index_.add(it, h, map_);
}

bool State::set_once(std::string key, qor_cbor::Value value, const OrderKey& at,
                     const Hash32& entry) {
  const std::uint64_t h = KeyIndex::hash(key);
  // A hit in the index proves the key is held, and the value already there is left as it is.
  if (index_.find(key, h)) return false;
  auto it = map_.lower_bound(std::string_view(key));
  const bool fresh = it == map_.end() || it->first != key;
  if (fresh) it = map_.emplace_hint(it, std::move(key), Slot{std::move(value), at, entry});
  // A key the map held without an index entry is offered to the index here, so that later lookups
  // may skip the map search.
  index_.add(it, h, map_);
  return fresh;
}

void State::unset(std::string_view key) {
  const std::uint64_t h = KeyIndex::hash(key);
  const auto held = index_.find(key, h);
  // When the index misses, the map decides whether the key exists; unsetting an absent key does
  // nothing.
  const auto it = held ? *held : map_.find(key);
  if (it == map_.end()) return;
  // The index lets go of the place before the map does.
  if (held) index_.remove(key, h);
  // Erasing ends the node's iterator, and locate reads keys through the iterators in its buckets,
  // so none may still point here.
  map_.erase(it);
}

// ---- lookups ----

State::Map::const_iterator State::find(std::string_view key) const {
  if (auto held = index_.find(key, KeyIndex::hash(key))) return *held;
  return map_.find(key);
}

const Slot* State::slot(std::string_view key) const {
  auto it = find(key);
  return it == map_.end() ? nullptr : &it->second;
}

bool State::contains(std::string_view key) const { return find(key) != map_.end(); }

State::Range State::with_prefix(std::string_view prefix) const {
  auto first = map_.lower_bound(prefix);
  // The end is the first key not beginning with the prefix: the least text
  // above every such key is the prefix with its last byte below 0xff raised
  // by one (trailing 0xff bytes dropped). A prefix of only 0xff bytes (or
  // none at all) runs to the end of the map.
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xff) upper.pop_back();
  if (upper.empty()) return {first, map_.end()};
  // For "trip/" the bound is "trip0", because '0' is the byte after '/'. The arithmetic is done
  // unsigned to match the way strings compare their bytes.
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return {first, map_.lower_bound(std::string_view(upper))};
}

const qor_cbor::Value* State::value(std::string_view key) const {
  const Slot* s = slot(key);
  // The pointer leads into the map's own slot and must not be used after that key is unset.
  return s ? &s->value : nullptr;
}

// ---- family ----

std::optional<std::array<std::uint8_t, 32>> State::root() const {
  const qor_cbor::Value* v = value("family/root");
  return v ? v->as_fixed<32>() : std::nullopt;
}

std::optional<std::string> State::family_name() const {
  const qor_cbor::Value* v = value("family/name");
  const std::string* t = v ? v->as_text() : nullptr;
  if (t == nullptr) return std::nullopt;
  return *t;
}

// ---- devices ----

bool State::was_added(const DeviceId& device) const {
  return contains(keys::device(device, "member"));
}

bool State::is_member(const DeviceId& device) const {
  // The mere presence of the "removed" key ends membership, even when its value is one that
  // removal() cannot read.
  return was_added(device) && !contains(keys::device(device, "removed"));
}

std::optional<Removal> State::removal(const DeviceId& device) const {
  const qor_cbor::Value* v = value(keys::device(device, "removed"));
  const qor_cbor::Array* a = v ? v->as_array() : nullptr;
  if (a == nullptr || a->size() != 3) return std::nullopt;
  auto reason = (*a)[0].as_uint();
  auto cut_seq = (*a)[1].as_uint();
  auto by_root = (*a)[2].as_uint();
  if (!reason || !cut_seq || !by_root) return std::nullopt;
  // Each of the three items must be an unsigned integer; for the last, 1 means true and any other
  // number false.
  return Removal{*reason, *cut_seq, *by_root == 1};
}

std::optional<std::uint64_t> State::role_code(const DeviceId& device) const {
  const qor_cbor::Value* v = value(keys::device(device, "role"));
  return v ? v->as_uint() : std::nullopt;
}

std::optional<Role> State::role(const DeviceId& device) const {
  auto code = role_code(device);
  // A code outside 1 to 5 gives no Role here, while role_code still reports the number.
  return code ? role_of_code(*code) : std::nullopt;
}

const qor_cbor::Array* State::member_array(const DeviceId& device) const {
  const qor_cbor::Value* v = value(keys::device(device, "member"));
  return v ? v->as_array() : nullptr;
}

std::optional<PersonId> State::device_person(const DeviceId& device) const {
  const qor_cbor::Array* a = member_array(device);
  if (a == nullptr) return std::nullopt;
  // The person is found by width, as the first 16-byte item, not by position.
  for (const qor_cbor::Value& item : *a) {
    if (auto bytes = item.as_fixed<16>()) return PersonId{*bytes};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> State::device_platform(const DeviceId& device) const {
  const qor_cbor::Array* a = member_array(device);
  if (a == nullptr || a->size() < 2) return std::nullopt;
  return (*a)[1].as_uint();
}

std::optional<Hash32> State::device_cert_entry(const DeviceId& device) const {
  const qor_cbor::Array* a = member_array(device);
  if (a == nullptr || a->empty()) return std::nullopt;
  // The last item is taken however many there are, and it counts only if it is 32 bytes long.
  auto bytes = a->back().as_fixed<32>();
  if (!bytes) return std::nullopt;
  return Hash32{*bytes};
}

std::vector<DeviceSummary> State::devices() const {
  constexpr std::string_view kPrefix = "device/";
  constexpr std::string_view kMember = "/member";
  std::vector<DeviceSummary> out;
  for (const auto& [key, slot] : with_prefix(kPrefix)) {
    std::string_view rest = std::string_view(key).substr(kPrefix.size());
    // Exactly "{id}/member": the id holds no "/".
    if (!rest.ends_with(kMember)) continue;
    std::string_view id_text = rest.substr(0, rest.size() - kMember.size());
    if (id_text.find('/') != std::string_view::npos) continue;
    auto id = DeviceId::from_str(id_text);
    if (!id) continue;
    DeviceSummary d;
    d.id = *id;
    d.role_code = role_code(*id);
    if (const qor_cbor::Value* n = value(keys::device(*id, "name")); n && n->as_text()) {
      d.name = *n->as_text();
    }
    // Removed devices stay in the list with member false, so callers that want current devices
    // must filter, as members() does.
    d.member = is_member(*id);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DeviceId> State::members() const {
  std::vector<DeviceId> out;
  for (const DeviceSummary& d : devices()) {
    if (d.member) out.push_back(d.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Photo homes ----

std::vector<DeviceId> State::joined_photo_homes() const {
  std::vector<std::pair<OrderKey, DeviceId>> homes;
  for (const DeviceSummary& d : devices()) {
    if (!d.member || d.role_code != std::optional<std::uint64_t>(1)) continue;
    // The slot cannot be null: role_code was read from this same key. Homes are ordered by when
    // the role was written, ties by id, so writing a role again moves the device in the order.
    const Slot* role_slot = slot(keys::device(d.id, "role"));
    homes.emplace_back(role_slot->at, d.id);
  }
  std::sort(homes.begin(), homes.end());
  std::vector<DeviceId> out;
  out.reserve(homes.size());
  for (const auto& h : homes) out.push_back(h.second);
  return out;
}

std::optional<DeviceId> State::chosen_photo_home() const {
  const qor_cbor::Value* v = value("family/active_photo_home");
  auto bytes = v ? v->as_fixed<32>() : std::nullopt;
  if (!bytes) return std::nullopt;
  const DeviceId chosen{*bytes};
  const auto joined = joined_photo_homes();
  // The choice counts only while the chosen device is a member with role code 1.
  if (std::find(joined.begin(), joined.end(), chosen) == joined.end()) return std::nullopt;
  return chosen;
}

std::vector<DeviceId> State::photo_homes() const {
  std::vector<DeviceId> homes = joined_photo_homes();
  if (auto chosen = chosen_photo_home()) {
    auto it = std::find(homes.begin(), homes.end(), *chosen);
    // Moves the chosen home to the front and keeps the others in order: A, B, C with C chosen
    // becomes C, A, B. The iterator is valid because chosen_photo_home found the device in the
    // same list.
    std::rotate(homes.begin(), it, it + 1);
  }
  return homes;
}

std::optional<DeviceId> State::first_photo_home() const {
  auto homes = photo_homes();
  if (homes.empty()) return std::nullopt;
  return homes.front();
}

// ---- phone chains ----

DeviceId State::folder_device(const DeviceId& device) const {
  DeviceId at = device;
  // Every step reads a key, so a walk longer than the map has keys is
  // going round a loop that does not pass the start.
  for (std::size_t steps = 0; steps <= map_.size(); ++steps) {
    const qor_cbor::Value* v = value(keys::device(at, "continues"));
    auto next = v ? v->as_fixed<32>() : std::nullopt;
    // A loop back to the start ends on the device before it: A to B to C to A, asked for A, gives
    // C.
    if (!next || DeviceId{*next} == device) break;
    at = DeviceId{*next};
  }
  return at;
}

std::vector<DeviceId> State::continues_chain(const DeviceId& device) const {
  std::vector<DeviceId> chain;
  std::set<DeviceId> seen{device};
  DeviceId at = device;
  for (;;) {
    const qor_cbor::Value* v = value(keys::device(at, "continues"));
    auto next = v ? v->as_fixed<32>() : std::nullopt;
    if (!next) break;
    at = DeviceId{*next};
    chain.push_back(at);
    // The test comes after the push, so a loop shows its repeated device once more at the end: A
    // to B to A gives B, A.
    if (!seen.insert(at).second) break;
  }
  return chain;
}

}  // namespace qor_record::state
