#pragma once
// A family state laid out key by key as the membership rules leave it, and
// one entry at a time applied to it through a rule, the way the fold does.
// Every refusal is checked to leave the state and the fold's scratch state
// exactly as they were.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../fold/fold_support.hpp"
#include "qor/cbor/value.hpp"
#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/fold/rule.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::rules::testing {

using fold::testing::device;
using ids::DeviceId;
using ids::DriveId;
using ids::Hash32;
using ids::PersonId;
using ids::SourceId;
using qor_cbor::Array;
using qor_cbor::Map;
using qor_cbor::Value;

inline PersonId person(std::uint8_t b) {
  PersonId p;
  p.bytes.fill(b);
  return p;
}
inline SourceId source(std::uint8_t b) {
  SourceId s;
  s.bytes.fill(b);
  return s;
}
inline DriveId drive(std::uint8_t b) {
  DriveId d;
  d.bytes.fill(b);
  return d;
}
inline Hash32 hash(std::uint8_t b) {
  Hash32 h;
  h.bytes.fill(b);
  return h;
}

// A text of `n` letters "a".
inline std::string letters(std::size_t n) { return std::string(n, 'a'); }

// "applied", "not allowed" or the refusal text: one column of a table.
inline std::string show(const fold::Outcome& outcome) {
  if (outcome) return "applied";
  if (outcome.error().kind() == fold::Refusal::Kind::not_allowed) return "not allowed";
  return outcome.error().text();
}

inline constexpr std::uint64_t kPhotoHome = 1;
inline constexpr std::uint64_t kMirror = 2;
inline constexpr std::uint64_t kViewer = 3;
inline constexpr std::uint64_t kPhone = 4;
inline constexpr std::uint64_t kBrowser = 5;

class RuleBench {
 public:
  state::State state;
  fold::FoldContext context;
  fold::FamilyAnchor anchor = fold::testing::anchor();

  // ---- a family, key by key ----

  void set(std::string key, Value value) {
    state.set(std::move(key), std::move(value), next_key());
  }

  void root(const DeviceId& d) {
    set("family/root", Value(d.bytes));
    context.root_keys.insert(d);
  }
  // A member with a role; the platform fits the role.
  void member(const DeviceId& d, std::uint64_t role, std::optional<PersonId> owner = std::nullopt) {
    const std::uint64_t platform = role <= 3 ? 5 : role == 4 ? 1 : 6;
    std::optional<std::array<std::uint8_t, 16>> p;
    if (owner) p = owner->bytes;
    set(fold::member_key(d), fold::member_value({}, platform, p, {}, hash(0xCE).bytes));
    set(state::keys::device(d, "role"), Value(role));
    state.unset(state::keys::device(d, "removed"));
    if (role == kPhotoHome) context.photo_home_devices.insert(d);
  }
  void removed(const DeviceId& d, std::uint64_t reason, std::uint64_t cut_seq, bool by_root) {
    set(state::keys::device(d, "removed"),
        Value(Array{Value(reason), Value(cut_seq), Value(by_root ? 1 : 0)}));
    context.removal_periods.push_back(fold::RemovalPeriod{std::nullopt, d, reason, cut_seq});
    context.open_removals[d] = context.removal_periods.size() - 1;
    context.photo_home_devices.erase(d);
  }
  void continues(const DeviceId& phone, const DeviceId& earlier) {
    set(state::keys::device(phone, "continues"), Value(earlier.bytes));
  }
  void person_added(const PersonId& p) {
    set(state::keys::person(p, "added"), Value(Array{Value("photos")}));
  }
  void drive_added(const DriveId& d) {
    set("drive/" + d.text() + "/added", Value(Array{Value("Backup"), Value("exfat")}));
  }
  void drive_removed(const DriveId& d) { set("drive/" + d.text() + "/removed", Value(true)); }

  // ---- one entry through a rule ----

  // The entry as the fold would hand it over: the next clock value, so
  // that every applied entry has a later fold key than the last.
  fold::Outcome apply(const fold::TypeRule& rule, const DeviceId& author, Map body,
                      std::uint64_t type = 0) {
    last_entry = fold::testing::make_entry(author, ++seq_, next_wall(), 0, type, std::move(body));
    const state::State state_before = state;
    const fold::FoldContext context_before = context;
    fold::ApplyCx cx(*last_entry, state, context, anchor);
    fold::Outcome out = rule.apply(cx);
    if (!out) {
      // Refused entries leave no trace.
      EXPECT_EQ(fold::testing::state_bytes(state), fold::testing::state_bytes(state_before));
      EXPECT_TRUE(context == context_before);
    }
    return out;
  }

  const Value* value(std::string_view key) const {
    const state::Slot* s = state.slot(key);
    return s ? &s->value : nullptr;
  }

  std::optional<entry::Entry> last_entry;

 private:
  std::uint64_t next_wall() { return wall_ += 10; }
  entry::OrderKey next_key() {
    return entry::OrderKey::by_author(hlc::Hlc{next_wall(), 0}, device(0xEE));
  }

  std::uint64_t wall_ = fold::testing::kWall;
  std::uint64_t seq_ = 0;
};

}  // namespace qor_record::rules::testing
