#pragma once
// The family state: what folding the family record gives. One ordered map
// from key text to `Slot` (a CBOR value and the fold key of the entry that
// wrote it), written only by the entry rules while a fold runs and read by
// everything else through the queries below.
//
// Queries never fail: a value of an unexpected kind reads as absent and a
// key whose text does not parse is skipped, so entries written by another
// version of the rules cannot make a reader stumble.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::state {

using entry::OrderKey;
using ids::DeviceId;
using ids::Hash32;
using ids::PersonId;

// A value of the state, the fold key ("at") of the entry that wrote it and
// that entry's hash: setting a key again, even to an equal value, changes
// the hash, which is how readers tell a fresh write from an old one.
struct Slot {
  qor_cbor::Value value;
  OrderKey at;
  Hash32 entry{};

  bool operator==(const Slot&) const = default;
};

// What a family member does, by its role code.
enum class Role : std::uint8_t { photo_home = 1, mirror = 2, viewer = 3, phone = 4, browser = 5 };

// The role of a role code; none for any code but 1 to 5.
std::optional<Role> role_of_code(std::uint64_t code);

// How and by whom a device was removed.
struct Removal {
  std::uint64_t reason = 0;
  std::uint64_t cut_seq = 0;
  bool by_root = false;

  bool operator==(const Removal&) const = default;
};

struct DeviceSummary {
  std::optional<std::uint64_t> role_code;
  std::optional<std::string> name;
  DeviceId id{};
  bool member = false;

  bool operator==(const DeviceSummary&) const = default;
};

// A person's mark on a trip.
struct TripMark {
  PersonId person{};
  body::TripTarget trip;
  bool on = false;

  bool operator==(const TripMark&) const = default;
};

// A place a person set by hand for one photo: a point or an album's place.
struct HandSetPlace {
  Hash32 photo{};
  body::HandPlace place;

  bool operator==(const HandSetPlace&) const = default;
};

// One album as its keys describe it.
struct AlbumState {
  bool created = false;
  std::optional<std::string> name;
  std::map<Hash32, bool> photos;  // in the album (true) or taken out (false)
  std::vector<std::pair<std::string, std::uint64_t>> splits;  // in key order
  std::optional<std::string> merged_into;
  bool deleted = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  bool clash = false;

  bool operator==(const AlbumState&) const = default;
};

// The parts of an album key's text after "album/". Views into that text.
struct AlbumKeyParts {
  std::string_view album;
  std::string_view field;
  std::optional<std::string_view> sub;

  bool operator==(const AlbumKeyParts&) const = default;
};

// Splits the text after "album/" into album ID, field and sub-part; none
// when it is no album key. Fields with a fixed ending are recognised first,
// so an album ID may itself hold "/" (and even "/split/" for those fields).
std::optional<AlbumKeyParts> album_key_parts(std::string_view rest);

class State {
 public:
  // Keys compare bytewise (std::string's order is that of unsigned bytes);
  // lookups take views without building a string.
  using Map = std::map<std::string, Slot, std::less<>>;
  using Range = std::ranges::subrange<Map::const_iterator>;

  State() = default;
  // A copy starts without the key index, which points into the map it was
  // made for; it fills again as keys are written.
  State(const State& other) : map_(other.map_) {}
  State& operator=(const State& other) {
    if (this != &other) {
      map_ = other.map_;
      index_.clear();
    }
    return *this;
  }
  // Moving the map moves its nodes, so the index stays valid.
  State(State&&) noexcept = default;
  State& operator=(State&&) noexcept = default;

  // ---- writes (the entry rules, through the fold) ----

  // Inserts or replaces.
  void set(std::string key, qor_cbor::Value value, const OrderKey& at, const Hash32& entry = {});
  // Inserts when absent; answers whether it did.
  bool set_once(std::string key, qor_cbor::Value value, const OrderKey& at,
                const Hash32& entry = {});
  // Removes when present.
  void unset(std::string_view key);

  // ---- lookups by key ----

  const Slot* slot(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The pairs whose key begins with `prefix`, in key order.
  Range with_prefix(std::string_view prefix) const;

  const Map& entries() const { return map_; }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // ---- family ----

  std::optional<std::array<std::uint8_t, 32>> root() const;
  std::optional<std::string> family_name() const;

  // ---- devices ----

  bool was_added(const DeviceId& device) const;
  bool is_member(const DeviceId& device) const;
  std::optional<Removal> removal(const DeviceId& device) const;
  // The code as stored, whether or not the device is still a member.
  std::optional<std::uint64_t> role_code(const DeviceId& device) const;
  std::optional<Role> role(const DeviceId& device) const;
  std::optional<PersonId> device_person(const DeviceId& device) const;
  std::optional<std::uint64_t> device_platform(const DeviceId& device) const;
  std::optional<Hash32> device_cert_entry(const DeviceId& device) const;
  // Every device that was ever added, in the order of their key texts.
  std::vector<DeviceSummary> devices() const;
  // The current members, in the order of their bytes.
  std::vector<DeviceId> members() const;

  // ---- Photo homes ----

  // Member Photo homes in the order they became one (the "at" of their role
  // key), ties broken by device bytes.
  std::vector<DeviceId> joined_photo_homes() const;
  std::optional<DeviceId> chosen_photo_home() const;
  // `joined_photo_homes` with the chosen one first.
  std::vector<DeviceId> photo_homes() const;
  std::optional<DeviceId> first_photo_home() const;

  // ---- phone chains ----

  // The device whose folder this one fills: the end of its "continues"
  // links, stopping before a link back to the start.
  DeviceId folder_device(const DeviceId& device) const;
  // The devices reached by following the links; a device reached twice (a
  // loop) is listed a second time and ends the list.
  std::vector<DeviceId> continues_chain(const DeviceId& device) const;

  // ---- albums, trips and places ----

  std::map<std::string, AlbumState> album_edits() const;
  std::vector<TripMark> trip_marks() const;
  std::vector<HandSetPlace> hand_places() const;

  bool operator==(const State& other) const { return map_ == other.map_; }

 private:
  // Where keys of the map are, by a hash of their text, so that a key
  // written or read again (most writes of a fold) is found without walking
  // the tree. Open addressing over a power-of-two table, at most half full.
  // It is a cache, never the authority: a key it does not hold is looked up
  // in the map, and a key whose probe runs too long is left out of it, so
  // texts chosen to collide cost no more than the tree.
  class KeyIndex {
   public:
    static std::uint64_t hash(std::string_view key);
    // The key's place in the map, when held.
    std::optional<Map::iterator> find(std::string_view key, std::uint64_t h) const;
    // Holds the place of a key of `map` that `find` did not give.
    void add(Map::iterator it, std::uint64_t h, Map& map);
    void remove(std::string_view key, std::uint64_t h);
    void clear();

   private:
    // `hash` 0 marks an empty bucket and 1 a removed one; `hash` never
    // gives either.
    struct Bucket {
      std::uint64_t hash = 0;
      Map::iterator it{};
    };
    static constexpr std::uint64_t kEmpty = 0;
    static constexpr std::uint64_t kRemoved = 1;
    static constexpr std::size_t kMaxProbe = 16;
    void rebuild(Map& map);
    const Bucket* locate(std::string_view key, std::uint64_t h) const;

    std::vector<Bucket> buckets_;
    std::size_t used_ = 0;  // held and removed buckets
  };

  const qor_cbor::Value* value(std::string_view key) const;
  const qor_cbor::Array* member_array(const DeviceId& device) const;
  Map::const_iterator find(std::string_view key) const;

  Map map_;
  KeyIndex index_;
};

}  // namespace qor_record::state
