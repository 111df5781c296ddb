#pragma once
// What a rule sees while it applies one entry: the entry, the state and the
// fold's scratch state (both writable), the family anchor and the entry's
// fold key, which every value the rule writes carries as its "at".

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/family/fold/context.hpp"
#include "qor/record/family/fold/rule.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_record::fold {

using state::Role;

// What nearly every rule asks about the author (the family's root, the
// author's membership and role), remembered across the entries of a fold:
// reading it from the state builds key texts and searches the state several
// times per entry. Forgotten whenever a key it is read from is written.
class AuthorFacts {
 public:
  void forget() {
    root_known_ = false;
    devices_.clear();
  }

 private:
  friend class ApplyCx;
  struct Device {
    DeviceId id{};
    std::optional<Role> role;  // while a member
  };
  bool root_known_ = false;
  std::optional<std::array<std::uint8_t, 32>> root_;
  std::vector<Device> devices_;
};

class ApplyCx {
 public:
  ApplyCx(const entry::Entry& entry, state::State& state, FoldContext& context,
          const FamilyAnchor& anchor, AuthorFacts* facts = nullptr)
      : entry_(entry),
        state_(state),
        context_(context),
        anchor_(anchor),
        facts_(facts),
        key_(entry.order_key()) {}

  const entry::Entry& entry() const { return entry_; }
  const DeviceId& author() const { return entry_.author(); }
  const state::State& state() const { return state_; }
  FoldContext& context() { return context_; }
  const FamilyAnchor& anchor() const { return anchor_; }
  // The entry's fold key: wall milliseconds, counter and author.
  const OrderKey& order_key() const { return key_; }

  // ---- writes; every slot written carries the entry's fold key ----

  void set(std::string key, qor_cbor::Value value);
  void set(std::string key, std::string_view text) { set(std::move(key), qor_cbor::Value(text)); }
  void set(std::string key, const char* text) { set(std::move(key), std::string_view(text)); }
  void set(std::string key, const std::string& text) {
    set(std::move(key), std::string_view(text));
  }
  void set(std::string key, const std::array<std::uint8_t, 16>& id) {
    set(std::move(key), qor_cbor::Value(id));
  }
  void set(std::string key, std::uint64_t n) { set(std::move(key), qor_cbor::Value(n)); }
  template <std::same_as<bool> B>
  void set(std::string key, B flag) {
    set(std::move(key), qor_cbor::Value(flag));
  }
  // The first writer in fold order keeps the key.
  void set_once(std::string key, qor_cbor::Value value);
  void set_once(std::string key, std::uint64_t n) { set_once(std::move(key), qor_cbor::Value(n)); }
  void unset(std::string_view key);

  // ---- the author ----

  // The author's role while it is a current member; none otherwise.
  std::optional<Role> author_role() const;
  // Whether "family/root" holds the author's key.
  bool author_is_root() const;
  // Applied when the root may write and the author is the root, or when the
  // author is a current member with one of the roles; else not allowed.
  Outcome require_author(std::span<const Role> roles, bool root_allowed) const;
  Outcome require_author(std::initializer_list<Role> roles, bool root_allowed) const {
    return require_author(std::span<const Role>(roles.begin(), roles.size()), root_allowed);
  }

 private:
  const entry::Entry& entry_;
  state::State& state_;
  FoldContext& context_;
  // Called before each write: forgets the author facts when the key is one
  // they are read from.
  void touch(std::string_view key) const;

  const FamilyAnchor& anchor_;
  AuthorFacts* facts_;
  OrderKey key_;
};

// ---- a device's member value ----

// "device/{device}/member"
std::string member_key(const DeviceId& device);

// [box key, platform code, person (only when given), [permissions…],
//  hash of the entry carrying the member certificate]
qor_cbor::Value member_value(const std::array<std::uint8_t, 32>& box_key, std::uint64_t platform,
                             const std::optional<std::array<std::uint8_t, 16>>& person,
                             std::span<const std::string> permissions,
                             const std::array<std::uint8_t, 32>& cert_entry);

// A copy of the member value naming another certificate entry (its last
// item replaced); none when the value is no array with an item.
std::optional<qor_cbor::Value> with_cert_entry(const qor_cbor::Value& member,
                                               const std::array<std::uint8_t, 32>& cert_entry);

}  // namespace qor_record::fold
