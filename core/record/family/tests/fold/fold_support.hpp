/*
 * Turns plain numbers into decoded entries, gives rules that fold them and draws whole random
 * families from a generator. Writer numbers one author's entries and make_entry encodes and
 * decodes them, so an entry that breaks the format throws while it is being built. The body
 * helpers write the same keys that the rules read, so both sides have to change together. The
 * rules for adding and removing share the removal periods in the FoldContext besides the state.
 * state_bytes finally flattens a state so that the results of two folds can be compared.
 */
#pragma once
// Entries, small stand-in rules and generated families for the fold tests
// and the fold benchmark. The entries are decoded from real envelopes but
// carry a zero signature: the fold never checks signatures.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/fold/fold.hpp"
#include "qor/record/family/rules/body.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_record::fold::testing {

using entry::Entry;
using qor_cbor::Map;
using qor_cbor::Value;

// 2026-06-01T00:00:00Z
inline constexpr std::uint64_t kWall = 1'780'272'000'000;

// The ids sort like the numbers they are made from, so a test can choose which author wins a clock
// tie.
inline DeviceId device(std::uint8_t b) {
  DeviceId d;
  d.bytes.fill(b);
  return d;
}

// make_entry takes the family id from here, so entries and anchor always agree on the family.
inline FamilyAnchor anchor() {
  FamilyAnchor a;
  a.genesis.bytes.fill(0x6e);
  a.family.bytes.fill(0x11);
  return a;
}

inline Entry make_entry(const DeviceId& author, std::uint64_t seq, std::uint64_t wall,
                        std::uint32_t counter, std::uint64_t type, Map body = {}) {
  Map m;
  m.insert(0, 1);
  m.insert(1, anchor().family.to_value());
  m.insert(2, author.to_value());
  m.insert(3, seq);
  // Decoding demands a prev exactly when seq is above 1.
  if (seq > 1) {
    std::array<std::uint8_t, 32> prev{};
    // This is not the hash of the previous entry, only the low byte of seq in an otherwise zero
    // field: seq 258 gives 2. These entries suit code that does not follow the links.
    prev[0] = static_cast<std::uint8_t>(seq);
    m.insert(4, prev);
  }
  m.insert(5, Value(qor_cbor::Array{Value(wall), Value(counter)}));
  m.insert(6, type);
  m.insert(7, std::move(body));
  m.insert(8, std::array<std::uint8_t, 64>{});
  auto e = Entry::decode(Value(std::move(m)).encode());
  if (!e) throw std::runtime_error("test entry does not decode: " + e.error().message());
  return *e;
}

// ---- stand-in rules ----

namespace code {
// generate_family uses the types 15 and 101 as entries without a rule, so neither number may be
// given to a rule here.
inline constexpr std::uint64_t kCreated = 1;  // {0: name}
inline constexpr std::uint64_t kAdded = 2;    // {0: device, 1: role}
inline constexpr std::uint64_t kRemoved = 3;  // {0: device, 1: reason, 2: cut_seq}
inline constexpr std::uint64_t kNote = 60;    // {0: name, 1: value}: last writer wins
inline constexpr std::uint64_t kFirst = 61;   // {0: name, 1: value}: first writer wins
inline constexpr std::uint64_t kBad = 62;     // always invalid
}  // namespace code

// Passes the reader's text on as an invalid refusal. Call it only with a read that failed, since
// it takes the error without asking.
template <class T>
Outcome refuse(const rules::Read<T>& r) {
  return std::unexpected(Refusal::invalid(r.error()));
}

// Founds the family and makes the author its root. A second founding entry is refused, so the
// first one in fold order wins. The root is noted both in the state and in the context's root
// keys.
struct CreatedRule final : TypeRule {
  Outcome apply(ApplyCx& cx) const override {
    rules::Body body(cx.entry().body());
    auto name = body.text(0, "name");
    if (!name) return refuse(name);
    if (cx.state().root()) return std::unexpected(Refusal::invalid("family exists"));
    cx.set("family/root", Value(cx.author().bytes));
    cx.set("family/name", *name);
    cx.context().root_keys.insert(cx.author());
    return {};
  }
  std::string_view name() const override { return "TestCreated"; }
};

// Adds a device, adds it again after a removal, or changes its role. Everything that can refuse
// comes before the first write, so a refused entry leaves no trace in state or context.
struct AddedRule final : TypeRule {
  Outcome apply(ApplyCx& cx) const override {
    rules::Body body(cx.entry().body());
    auto dev = body.fixed<32>(0, "device");
    if (!dev) return refuse(dev);
    auto role = body.uint(1, "role");
    if (!role) return refuse(role);
    if (auto ok = cx.require_author({Role::photo_home}, true); !ok) return ok;
    const DeviceId d{*dev};
    FoldContext& fc = cx.context();
    // A device that comes back ends its open removal at this entry's order key. The map holds an
    // index into removal_periods, so the period itself stays on record and only its end is filled
    // in.
    if (auto open = fc.open_removals.find(d); open != fc.open_removals.end()) {
      fc.removal_periods[open->second].until = cx.order_key();
      fc.open_removals.erase(open);
    }
    // Erased first and put back only for role 1, so a device whose role changes from 1 to 4 does
    // not stay in the set.
    fc.photo_home_devices.erase(d);
    if (*role == 1) fc.photo_home_devices.insert(d);
    // Without this the old removal would still deny the author its role after it was added again.
    cx.unset(state::keys::device(d, "removed"));
    // The hash of the adding entry serves as the certificate entry, so the same device added twice
    // gets different member values.
    cx.set(member_key(d), member_value({}, 1, std::nullopt, {}, cx.entry().hash().bytes));
    cx.set(state::keys::device(d, "role"), *role);
    return {};
  }
  std::string_view name() const override { return "TestAdded"; }
};

// Removes a device but keeps its member and role slots; the removed slot is what ends its
// standing. As in AddedRule, all refusals come before the first write.
struct RemovedRule final : TypeRule {
  Outcome apply(ApplyCx& cx) const override {
    rules::Body body(cx.entry().body());
    auto dev = body.fixed<32>(0, "device");
    if (!dev) return refuse(dev);
    auto reason = body.uint(1, "reason");
    if (!reason) return refuse(reason);
    auto cut_seq = body.uint(2, "cut_seq");
    if (!cut_seq) return refuse(cut_seq);
    if (auto ok = cx.require_author({Role::photo_home}, true); !ok) return ok;
    const DeviceId d{*dev};
    if (!cx.state().is_member(d)) return std::unexpected(Refusal::invalid("not a member"));
    FoldContext& fc = cx.context();
    fc.removal_periods.push_back(RemovalPeriod{std::nullopt, d, *reason, *cut_seq});
    // The index is that of the period just pushed: 0 for the first removal, 1 for the next.
    // Periods must therefore never be erased or reordered, or the indexes would point at others.
    fc.open_removals[d] = fc.removal_periods.size() - 1;
    // The last item is 1 if the root did the removing and 0 if a photo_home member did.
    cx.set(state::keys::device(d, "removed"),
           Value(qor_cbor::Array{Value(*reason), Value(*cut_seq),
                                 Value(cx.author_is_root() ? 1 : 0)}));
    return {};
  }
  std::string_view name() const override { return "TestRemoved"; }
};

// One class serves two types, and the flag chooses between overwriting and keeping the first
// value. The key prefixes keep the two kinds apart, so a note and a first of the same name do not
// meet.
struct NoteRule final : TypeRule {
  explicit NoteRule(bool once) : once_(once) {}
  Outcome apply(ApplyCx& cx) const override {
    rules::Body body(cx.entry().body());
    auto name = body.text(0, "name");
    if (!name) return refuse(name);
    auto value = body.uint(1, "value");
    if (!value) return refuse(value);
    // generate_family hands out roles 1 to 5, so members with a role not listed here have their
    // notes refused, which is part of the mixture.
    if (auto ok = cx.require_author({Role::photo_home, Role::mirror, Role::phone}, true); !ok) {
      return ok;
    }
    std::string key = (once_ ? "first/" : "note/") + std::string(*name);
    if (once_) {
      cx.set_once(std::move(key), *value);
    } else {
      cx.set(std::move(key), *value);
    }
    return {};
  }
  std::string_view name() const override { return once_ ? "TestFirst" : "TestNote"; }

 private:
  bool once_;
};

struct BadRule final : TypeRule {
  Outcome apply(ApplyCx&) const override {
    return std::unexpected(Refusal::invalid("never valid"));
  }
  std::string_view name() const override { return "TestBad"; }
};

// Each call builds a new registry, so a test that adds a rule of its own does not disturb another.
inline SharedRegistry test_registry() {
  auto r = std::make_shared<Registry>();
  r->insert(code::kCreated, std::make_shared<CreatedRule>());
  r->insert(code::kAdded, std::make_shared<AddedRule>());
  r->insert(code::kRemoved, std::make_shared<RemovedRule>());
  r->insert(code::kNote, std::make_shared<NoteRule>(false));
  r->insert(code::kFirst, std::make_shared<NoteRule>(true));
  r->insert(code::kBad, std::make_shared<BadRule>());
  return r;
}

// ---- bodies ----

inline Map created_body(std::string name = "Family") { return Map{}.with(0, std::move(name)); }
inline Map added_body(const DeviceId& d, std::uint64_t role) {
  return Map{}.with(0, d.to_value()).with(1, role);
}
inline Map removed_body(const DeviceId& d, std::uint64_t reason, std::uint64_t cut_seq) {
  return Map{}.with(0, d.to_value()).with(1, reason).with(2, cut_seq);
}
inline Map note_body(std::string name, std::uint64_t value) {
  return Map{}.with(0, std::move(name)).with(1, value);
}

// "n<number>", a note's name. Appended rather than `"n" + ...`, which g++ 12
// misreads at -O2 (-Wrestrict).
inline std::string note_name(std::uint64_t number) {
  std::string name(1, 'n');
  name += std::to_string(number);
  return name;
}

// ---- one author's chain, written in order ----

class Writer {
 public:
  explicit Writer(DeviceId id) : id_(id) {}
  const DeviceId& id() const { return id_; }
  std::uint64_t seq() const { return seq_; }

  Entry write(std::uint64_t wall, std::uint64_t type, Map body, std::uint32_t counter = 0) {
    // The number goes up before it is used, so the first entry has seq 1 and seq() names the last
    // one written. It is used up even if a rule later refuses the entry.
    return make_entry(id_, ++seq_, wall, counter, type, std::move(body));
  }

 private:
  DeviceId id_;
  std::uint64_t seq_ = 0;
};

// ---- generated families ----

struct Family {
  std::vector<Entry> entries;  // every entry once, in writing order
  std::vector<Entry> extras;   // repeats and rivals of some of them
};

// A family of a root and `devices` members writing `notes` entries between
// them, with removals (every reason), re-addings, clock ties within and
// across authors, entries without a rule, refused entries, repeats and
// rival entries with the same seq.
inline Family generate_family(std::mt19937_64& rng, int devices, int notes) {
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap around to the largest number; hence a
  // family with notes needs at least one device.
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  Family f;
  Writer root(device(1));
  std::vector<Writer> members;
  // Ids start at 2 because 1 is the root's. Up to 255 devices stay distinct; with one more the
  // byte would wrap around to 1 and clash with the root.
  for (int i = 0; i < devices; ++i) members.emplace_back(device(static_cast<std::uint8_t>(2 + i)));

  std::uint64_t wall = kWall;
  f.entries.push_back(root.write(wall, code::kCreated, created_body()));
  for (Writer& m : members) {
    wall += 1;
    f.entries.push_back(root.write(wall, code::kAdded, added_body(m.id(), 1 + pick(5))));
  }
  for (int i = 0; i < notes; ++i) {
    // Few distinct walls and counters, so that keys tie often.
    wall += pick(3);
    // The wall may stand still while the counter drops from 1 to 0, so an author's later entry can
    // sort before an earlier one.
    const std::uint32_t counter = static_cast<std::uint32_t>(pick(2));
    // The shares out of 100 are: 5 removals and 3 addings by the root, 2 entries without a rule, 2
    // that are always invalid, 2 removals by a member, 26 first-wins notes and 60 last-wins notes.
    const std::uint64_t roll = pick(100);
    Writer& w = roll < 8 ? root : members[pick(members.size())];
    if (roll < 5) {
      const Writer& target = members[pick(members.size())];
      const std::uint64_t reasons[] = {1, 2, 4};
      // The cut runs from 0 to one past the target's last seq. For a target that has written 3
      // entries it is 0 to 4, so it can fall before, within or behind its chain.
      f.entries.push_back(
          w.write(wall, code::kRemoved,
                  removed_body(target.id(), reasons[pick(3)], pick(target.seq() + 2)), counter));
    } else if (roll < 8) {
      // The target need not have been removed; for a current member this only sets the role anew.
      const Writer& target = members[pick(members.size())];
      f.entries.push_back(
          w.write(wall, code::kAdded, added_body(target.id(), 1 + pick(5)), counter));
    } else if (roll < 10) {
      f.entries.push_back(w.write(wall, 15 + pick(2) * 86, {}, counter));  // 15 or 101: no rule
    } else if (roll < 12) {
      f.entries.push_back(w.write(wall, code::kBad, {}, counter));
    } else if (roll < 14) {
      // Here a member does the removing, so it takes effect only if that member is a photo_home at
      // this point and is refused otherwise.
      f.entries.push_back(w.write(wall, code::kRemoved,
                                  removed_body(members[pick(members.size())].id(), 2, 0), counter));
    } else {
      const std::uint64_t type = roll < 40 ? code::kFirst : code::kNote;
      // Only the six names k0 to k5 are used, so that many writes meet in one slot and their order
      // shows in the result.
      f.entries.push_back(
          w.write(wall, type, note_body("k" + std::to_string(pick(6)), pick(1000)), counter));
    }
  }
  // Repeats (the same entry held as a chain entry and as a single) and
  // rivals (another entry under a seq already written, same or later clock).
  for (int i = 0; i < notes / 10 + 1; ++i) {
    // The reference stays valid because only extras grows in this loop. Entries is never empty, as
    // it starts with the founding entry.
    const Entry& e = f.entries[pick(f.entries.size())];
    f.extras.push_back(e);
    if (pick(2) == 0) {
      // The rival keeps author, seq and counter, and its wall is the same or 1 ms later. With the
      // same wall it ties with the first entry on the order key.
      f.extras.push_back(make_entry(e.author(), e.seq(), e.hlc().wall_ms + pick(2), e.hlc().counter,
                                    code::kNote, note_body("rival", pick(1000))));
    }
  }
  return f;
}

// The pointers lead into the two vectors, which must outlive the result and must not grow or be
// sorted while it is in use.
inline std::vector<const Entry*> refs_of(const std::vector<Entry>& a,
                                         const std::vector<Entry>& b = {}) {
  std::vector<const Entry*> out;
  for (const Entry& e : a) out.push_back(&e);
  for (const Entry& e : b) out.push_back(&e);
  return out;
}

// The state as bytes: every key, value and "at" in key order.
inline std::vector<std::uint8_t> state_bytes(const state::State& s) {
  std::vector<std::uint8_t> out;
  // CBOR items mark their own end, so they can follow each other without separators. Since the
  // order key is included, two states with equal values written by different entries still differ.
  for (const auto& [key, slot] : s.entries()) {
    Value(key).encode_into(out);
    slot.value.encode_into(out);
    slot.at.to_value().encode_into(out);
  }
  return out;
}

}  // namespace qor_record::fold::testing
