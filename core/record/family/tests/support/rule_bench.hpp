/*
 * Tests seed `state` and `context` with the helpers, build an entry and pass it to `apply`, which
 * turns the rule's outcome into an `Answer` to compare. Entries and seeded slots draw their times
 * from one counter, so what is made later carries a later time. The order of calls in a test
 * therefore matters.
 */
#pragma once
// A bench for one entry rule at a time: a family with its root key, a state
// and fold scratch state seeded by hand, signed entries of any author, and
// `apply`, which runs a rule and checks that a refusal changed nothing.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/fold/context.hpp"
#include "qor/record/family/fold/rule.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/signer.hpp"
#include "signed_entries.hpp"

namespace qor_record::testing {

using qor_cbor::Map;
using qor_cbor::Value;

// How a rule answered, in a form tests compare and print.
struct Answer {
  enum class Kind { applied, not_allowed, refused };
  Kind kind = Kind::applied;
  std::string text;

  static Answer applied() { return {}; }
  static Answer not_allowed() { return {Kind::not_allowed, {}}; }
  static Answer refused(std::string t) { return {Kind::refused, std::move(t)}; }

  // Compares the text too, so two refusals with different messages are unequal. The other two
  // kinds leave the text empty.
  bool operator==(const Answer&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it in failure messages.
  friend void PrintTo(const Answer& a, std::ostream* os) {
    switch (a.kind) {
      case Kind::applied: *os << "applied"; break;
      case Kind::not_allowed: *os << "not allowed"; break;
      case Kind::refused: *os << "refused \"" << a.text << "\""; break;
    }
  }
};

// Success is tested first because there is an error to read only without a value.
inline Answer answer_of(const fold::Outcome& out) {
  if (out) return Answer::applied();
  if (out.error().kind() == fold::Refusal::Kind::not_allowed) return Answer::not_allowed();
  return Answer::refused(out.error().text());
}

// A stand-alone 32-byte value derived from the id, for example 0x00 becomes 0x5a. `add_device` and
// `cert` both use it, so a device and its certificate agree.
inline std::array<std::uint8_t, 32> box_of(const TestSigner& s) {
  auto b = s.id().bytes;
  for (auto& x : b) x ^= 0x5a;
  return b;
}

inline ids::PersonId person_id(std::uint8_t b) {
  ids::PersonId p;
  p.bytes.fill(b);
  return p;
}

inline ids::Hash32 hash_of(std::uint8_t b) {
  ids::Hash32 h;
  h.bytes.fill(b);
  return h;
}

class RuleBench {
 public:
  TestSigner root{0x01};
  fold::FamilyAnchor anchor;
  state::State state;
  fold::FoldContext context;

  // The family id follows from the root key, so changing `root` afterwards would not change the
  // family of new entries.
  RuleBench() { anchor.family = crypto::family_id_of_root(root.id().bytes); }

  // A signed entry of `author`; seq 1 unless given, each entry one
  // millisecond after the one before.
  entry::Entry entry(const TestSigner& author, std::uint64_t type, Map body,
                     std::optional<std::uint64_t> seq = std::nullopt) {
    entry::UnsignedEntry u;
    u.body = std::move(body);
    u.family = anchor.family;
    u.author = author.id();
    // The argument of `value_or` is evaluated even when `seq` is given, so the author's counter
    // moves on each time. A first entry with seq 7 and a second without one get seqs 7 and 2.
    u.seq = seq.value_or(++seqs_[author.id()]);
    // A fixed filler, not the hash of an earlier entry; seq 1 has no previous hash.
    if (u.seq > 1) u.prev = hash_of(0xee);
    u.hlc = {kWall + ++tick_, 0};
    u.type = type;
    auto e = u.sign(author);
    if (!e) throw std::runtime_error(e.error().message());
    return *e;
  }

  // Runs the rule; a refused or not-allowed entry must leave the state and
  // the scratch state exactly as they were.
  Answer apply(const fold::TypeRule& rule, const entry::Entry& e) {
    // Full copies to compare with after a refusal. Changes of an applied entry are not rolled
    // back, so later calls build on them.
    const state::State state_before = state;
    const fold::FoldContext context_before = context;
    fold::ApplyCx cx(e, state, context, anchor);
    Answer a = answer_of(rule.apply(cx));
    if (a.kind != Answer::Kind::applied) {
      EXPECT_EQ(state, state_before) << "a refused entry changed the state";
      EXPECT_EQ(context, context_before) << "a refused entry changed the fold's scratch state";
    }
    return a;
  }

  // Uses up a seq and a millisecond even when the rule refuses the entry.
  Answer apply(const fold::TypeRule& rule, const TestSigner& author, std::uint64_t type, Map body,
               std::optional<std::uint64_t> seq = std::nullopt) {
    return apply(rule, entry(author, type, std::move(body), seq));
  }

  // ---- seeding the state by hand ----

  entry::OrderKey at() {
    // Seeded slots count as written by `root`, one millisecond after the last entry or slot.
    return entry::OrderKey::by_author(hlc::Hlc{kWall + ++tick_, 0}, root.id());
  }

  // Adds to `root_keys` without taking earlier keys out, while the state slot is set to the new
  // key.
  void set_root(const TestSigner& key) {
    state.set("family/root", Value(key.id().bytes), at());
    context.root_keys.insert(key.id());
  }

  // The member slot and the role slot get separate times, in that order. The certificate hash is a
  // filler, so no certificate has to exist.
  void add_device(const TestSigner& device, std::uint64_t role, std::uint64_t platform = 5,
                  std::optional<ids::PersonId> person = std::nullopt,
                  std::vector<std::string> perms = {"member"}) {
    std::optional<std::array<std::uint8_t, 16>> p;
    if (person) p = person->bytes;
    state.set(fold::member_key(device.id()),
              fold::member_value(box_of(device), platform, p, perms, hash_of(0xce).bytes), at());
    state.set(state::keys::device(device.id(), "role"), Value(role), at());
    // Role 1 is also recorded in the context. Seeding the device again with another role does not
    // take it out of this set.
    if (role == 1) context.photo_home_devices.insert(device.id());
  }

  void remove_device(const TestSigner& device, std::uint64_t reason, std::uint64_t cut_seq,
                     bool by_root = false) {
    state.set(state::keys::device(device.id(), "removed"),
              Value::array({Value(reason), Value(cut_seq), Value(by_root ? 1u : 0u)}), at());
    context.removal_periods.push_back({std::nullopt, device.id(), reason, cut_seq});
    // Stores the index of the period just pushed, so the push must come first: the first removal
    // gets 0, the next 1. Reordering or erasing periods would make these indexes point elsewhere.
    context.open_removals[device.id()] = context.removal_periods.size() - 1;
  }

  // Seeds only the "added" slot; the person gets no name.
  void add_person(const ids::PersonId& person) {
    state.set(state::keys::person(person, "added"), Value::array({Value("member")}), at());
  }

  // A member certificate for `subject`, signed by `signer`.
  std::vector<std::uint8_t> cert(const TestSigner& signer, const TestSigner& subject,
                                 std::uint64_t role, std::uint64_t platform = 5,
                                 std::optional<ids::PersonId> person = std::nullopt,
                                 std::vector<std::string> perms = {"member"},
                                 std::optional<ids::FamilyId> family = std::nullopt) {
    cert::MemberCert c;
    c.family = family.value_or(anchor.family);
    c.subject = subject.id();
    c.box = box_of(subject);
    c.role = role;
    c.platform = platform;
    c.person = person;
    // Fixed at `kWall`, before the time of any entry or slot made here, since those start at
    // `kWall` + 1.
    c.issued = {kWall, 0};
    c.perms = std::move(perms);
    auto bytes = c.sign(signer);
    if (!bytes) throw std::runtime_error("cannot sign a certificate");
    return *bytes;
  }

  // Null when the slot does not exist; otherwise it points at the slot's own value, not a copy.
  const Value* value(const std::string& key) const {
    const state::Slot* s = state.slot(key);
    return s ? &s->value : nullptr;
  }

 private:
  // A missing author starts at 0, so the first increment gives seq 1.
  std::map<ids::DeviceId, std::uint64_t> seqs_;
  std::uint64_t tick_ = 0;
};

}  // namespace qor_record::testing
