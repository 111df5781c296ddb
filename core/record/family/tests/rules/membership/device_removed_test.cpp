// Removing a device: by a Photo home or the root key, or by the device
// itself; and what a second removal of a removed device may still change.

#include <gtest/gtest.h>

#include "../../support/rule_bench.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::testing {
namespace {

namespace m = rules::membership;
using body::code::kDeviceRemoved;

// Builds the entry body the rule reads: key 0 is the device's ID bytes, key 1 the reason code, key
// 2 the cut_seq. In these tests 1 stands for sold, 2 for lost and 4 for left.
Map removal(const TestSigner& d, std::uint64_t reason, std::uint64_t cut_seq) {
  return Map{}.with(0, d.id().bytes).with(1, reason).with(2, cut_seq);
}

// Each test gets a new fixture, so a removal in one test does not reach the next. The outsider is
// deliberately never added: it stands for a key the family does not know.
struct DeviceRemovedRule : ::testing::Test {
  RuleBench b;
  const m::DeviceRemoved rule;
  TestSigner photo_home{0x10}, mirror{0x20}, viewer{0x30}, phone{0x40}, outsider{0x60};
  TestSigner ex_home{0x21};  // a Mirror now, a Photo home earlier in the fold

  void SetUp() override {
    b.set_root(b.root);
    b.add_device(photo_home, 1);
    b.add_device(mirror, 2);
    b.add_device(viewer, 3);
    b.add_device(phone, 4, 1, person_id(7));
    b.add_device(ex_home, 2);
    // Written straight into the fold context, because add_device above stores role 2 for this
    // device. The state then says Mirror while the context remembers a Photo home, which is what
    // the two ex-Photo home cases need.
    b.context.photo_home_devices.insert(ex_home.id());
  }

  // Flattens the stored removal to {reason, cut_seq, by_root} so one comparison covers the three
  // fields. An empty vector means the state returned no removal, which cannot be mistaken for a
  // removal of zeros.
  std::vector<std::uint64_t> removed(const TestSigner& d) {
    auto r = b.state.removal(d.id());
    if (!r) return {};
    return {r->reason, r->cut_seq, r->by_root ? 1u : 0u};
  }
};

// The cases follow the rule's order of checks: whether the author may remove, then the body keys,
// then the reason against author and cut_seq, then whether the device is known. An entry wrong in
// two ways must give the earlier answer. A body without a device is not_allowed from a Mirror but
// "missing" from a Photo home.
TEST_F(DeviceRemovedRule, RefusalsInCheckOrder) {
  struct Case {
    const char* what;
    // A reference to a signer of the fixture or the bench, which both outlive the table.
    const TestSigner& author;
    Map body;
    // The entry's own place in its author's sequence. It matters for "left", where cut_seq must
    // equal it: seq 5 with cut_seq 4 is refused.
    std::uint64_t seq;
    Answer expected;
  };
  // The cases share one bench and none may apply, since an applied removal would change the
  // membership the later cases count on. The root key may remove a viewer, yet naming itself gives
  // not_allowed, as it was not added as a device.
  const std::vector<Case> cases = {
      {"a Mirror removes another device", mirror, removal(viewer, 2, 1), 1, Answer::not_allowed()},
      {"a stranger removes itself", outsider, removal(outsider, 4, 1), 1, Answer::not_allowed()},
      {"no device key: not a self-removal", mirror, Map{}.with(1, 4u).with(2, 1u), 1,
       Answer::not_allowed()},
      {"device missing", photo_home, Map{}.with(1, 2u).with(2, 1u), 1,
       Answer::refused("body key 0 (device) missing")},
      {"device of 16 bytes", photo_home, Map{}.with(0, person_id(1).bytes).with(1, 2u).with(2, 1u),
       1, Answer::refused("body key 0 (device) has the wrong type")},
      {"reason missing", photo_home, Map{}.with(0, viewer.id().bytes).with(2, 1u), 1,
       Answer::refused("body key 1 (reason) missing")},
      {"cut_seq a text", photo_home, Map{}.with(0, viewer.id().bytes).with(1, 2u).with(2, "1"), 1,
       Answer::refused("body key 2 (cut_seq) has the wrong type")},
      {"\"left\" for another device", photo_home, removal(viewer, 4, 1), 1,
       Answer::refused(R"(the reason "left" is only for a device that removes itself)")},
      {"a Photo home leaving", photo_home, removal(photo_home, 4, 5), 5,
       Answer::refused(R"(a Photo home does not use the reason "left")")},
      {"an ex-Photo home leaving", ex_home, removal(ex_home, 4, 5), 5,
       Answer::refused("a device that was a Photo home is removed by a Photo home, not by itself")},
      {"an ex-Photo home removing itself as lost", ex_home, removal(ex_home, 2, 5), 5,
       Answer::refused("a device that was a Photo home is removed by a Photo home, not by itself")},
      {"\"left\" with cut_seq one lower", phone, removal(phone, 4, 4), 5,
       Answer::refused(R"(a removal with the reason "left" has cut_seq equal to its own seq)")},
      {"a phone removing itself as lost", phone, removal(phone, 2, 5), 5,
       Answer::refused(
           R"(a device that is not a Photo home removes itself only with the reason "left")")},
      {"a device never added", photo_home, removal(outsider, 2, 0), 1,
       Answer::refused("not a device of the family")},
      {"the root key is no device", b.root, removal(b.root, 2, 0), 1, Answer::not_allowed()},
  };
  // EXPECT rather than ASSERT, so one wrong answer does not hide the rest; the label tells which
  // case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(b.apply(rule, c.author, kDeviceRemoved, c.body, c.seq), c.expected) << c.what;
  }
}

TEST_F(DeviceRemovedRule, SelfRemovals) {
  // A phone leaving: cut_seq is its own seq.
  EXPECT_EQ(b.apply(rule, phone, kDeviceRemoved, removal(phone, 4, 5), 5), Answer::applied());
  // Reason 4, cut at 5, and 0 because the root key did not write it.
  EXPECT_EQ(removed(phone), (std::vector<std::uint64_t>{4, 5, 0}));
  // A Photo home may remove itself with any reason but "left".
  EXPECT_EQ(b.apply(rule, photo_home, kDeviceRemoved, removal(photo_home, 2, 9), 10),
            Answer::applied());
  // The cut is 9 although the entry itself is seq 10: a cut_seq equal to the own seq is demanded
  // for "left", not for this reason.
  EXPECT_EQ(removed(photo_home), (std::vector<std::uint64_t>{2, 9, 0}));
  // Once removed, a device cannot remove itself again, whatever the reason.
  for (std::uint64_t reason : {1u, 2u, 4u}) {
    // With reason 4, cut_seq 6 and seq 6 the body would be a valid leave for a member, so the
    // refusal comes from the lost membership and not from the numbers.
    EXPECT_EQ(b.apply(rule, phone, kDeviceRemoved, removal(phone, reason, 6), 6),
              Answer::not_allowed());
  }
}

// A removal has to land in two places: the state, which answers membership questions, and the fold
// context, which keeps a list of periods.
TEST_F(DeviceRemovedRule, RemovalOpensAPeriod) {
  EXPECT_EQ(b.apply(rule, b.root, kDeviceRemoved, removal(viewer, 2, 3)), Answer::applied());
  EXPECT_EQ(removed(viewer), (std::vector<std::uint64_t>{2, 3, 1}));
  // ASSERT, because the next line indexes the list and would read past its end if no period had
  // been opened.
  ASSERT_EQ(b.context.removal_periods.size(), 1u);
  EXPECT_EQ(b.context.removal_periods[0], (fold::RemovalPeriod{std::nullopt, viewer.id(), 2, 3}));
  // open_removals maps a device to the index of its period in removal_periods, so 0 is the first
  // entry here.
  EXPECT_EQ(b.context.open_removals.at(viewer.id()), 0u);
  EXPECT_FALSE(b.state.is_member(viewer.id()));
}

// Two removals of one device merge field by field: the harsher reason wins, with lost above both
// sold and left, and the lower cut_seq wins. The period in the context must follow the merged
// values, or it would disagree with the state.
TEST_F(DeviceRemovedRule, SecondRemovalsMerge) {
  // Left, then lost: the harsher reason, the earlier cut.
  ASSERT_EQ(b.apply(rule, phone, kDeviceRemoved, removal(phone, 4, 5), 5), Answer::applied());
  EXPECT_EQ(b.apply(rule, photo_home, kDeviceRemoved, removal(phone, 2, 8)), Answer::applied());
  // Reason 2 comes from the second entry and cut 5 from the first, since 5 is below 8.
  EXPECT_EQ(removed(phone), (std::vector<std::uint64_t>{2, 5, 0}));
  EXPECT_EQ(b.context.removal_periods.back(),
            (fold::RemovalPeriod{std::nullopt, phone.id(), 2, 5}));
  // Lost is stored already and 9 is later than the stored cut 5, so neither field would move. Such
  // an entry is refused instead of being applied without effect.
  EXPECT_EQ(b.apply(rule, photo_home, kDeviceRemoved, removal(phone, 2, 9)),
            Answer::refused("removed already; this removal changes nothing"));

  // Lost, then sold with a lower cut: the reason stays, the cut moves back.
  ASSERT_EQ(b.apply(rule, photo_home, kDeviceRemoved, removal(viewer, 2, 7)), Answer::applied());
  EXPECT_EQ(b.apply(rule, b.root, kDeviceRemoved, removal(viewer, 1, 4)), Answer::applied());
  // The cut goes from 7 to 4 while reason 2 outranks the new 1. The last value turns to 1 because
  // the root key wrote the removal that took effect.
  EXPECT_EQ(removed(viewer), (std::vector<std::uint64_t>{2, 4, 1}));
  // Looked up through the index kept for the device, so the check does not depend on the viewer's
  // period being the last in the list.
  EXPECT_EQ(b.context.removal_periods[b.context.open_removals.at(viewer.id())],
            (fold::RemovalPeriod{std::nullopt, viewer.id(), 2, 4}));

  // Sold, then lost: lost.
  ASSERT_EQ(b.apply(rule, photo_home, kDeviceRemoved, removal(mirror, 1, 3)), Answer::applied());
  // The cut is 3 in both entries, so the change of reason from 1 to 2 is enough for the second one
  // to apply.
  EXPECT_EQ(b.apply(rule, photo_home, kDeviceRemoved, removal(mirror, 2, 3)), Answer::applied());
  EXPECT_EQ(removed(mirror), (std::vector<std::uint64_t>{2, 3, 0}));
  // The root key alone changes nothing.
  EXPECT_EQ(b.apply(rule, b.root, kDeviceRemoved, removal(mirror, 2, 3)),
            Answer::refused("removed already; this removal changes nothing"));
}

TEST_F(DeviceRemovedRule, UnreadableOldRemoval) {
  // A text is stored where a removal belongs. The rule has nothing to merge with, so it must
  // refuse rather than overwrite what it cannot read.
  b.state.set(state::keys::device(viewer.id(), "removed"), Value("garbled"), b.at());
  EXPECT_EQ(b.apply(rule, photo_home, kDeviceRemoved, removal(viewer, 2, 1)),
            Answer::refused("removal state unreadable"));
}

}  // namespace
}  // namespace qor_record::testing
