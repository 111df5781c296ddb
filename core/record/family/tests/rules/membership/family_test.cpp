// The family's own entries: created, renamed, its root key replaced and the
// active Photo home chosen.

#include <gtest/gtest.h>

#include "../../support/rule_bench.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::testing {
namespace {

namespace m = rules::membership;
namespace code = body::code;

// For the rules that need a family that exists already. The tests of its creation use a bench of
// their own, since the root set here would get in their way.
struct FamilyRules : ::testing::Test {
  RuleBench b;
  TestSigner photo_home{0x10}, mirror{0x20}, outsider{0x60};

  void SetUp() override {
    b.set_root(b.root);
    b.add_device(photo_home, 1);
    b.add_device(mirror, 2);
  }
};

// A plain TEST on an empty bench. The order to keep is author, then seq, then the pinned hash,
// then whether the family exists.
TEST(FamilyCreatedRule, RefusalsInCheckOrder) {
  RuleBench b;
  const m::FamilyCreated rule;
  TestSigner stranger{0x77};
  // The entry is built first because its hash is what the anchor pins. The pin has to be in place
  // before the rule runs, as the rule compares each candidate first entry with it.
  const auto genesis = b.entry(b.root, code::kFamilyCreated, Map{}.with(0, "The Family"));
  b.anchor.genesis = genesis.hash();

  // Another family's key is not allowed, whatever else is wrong.
  EXPECT_EQ(b.apply(rule, stranger, code::kFamilyCreated, Map{}, 2), Answer::not_allowed());
  // This entry is not the pinned one either, but its seq of 2 is answered before the hashes are
  // compared.
  EXPECT_EQ(b.apply(rule, b.root, code::kFamilyCreated, Map{}.with(0, "Again"), 2),
            Answer::refused("family_created must be seq 1 of its author"));
  // The same root key signing another first entry.
  EXPECT_EQ(b.apply(rule, b.root, code::kFamilyCreated, Map{}.with(0, "Other"), 1),
            Answer::refused("not the pinned genesis entry"));

  EXPECT_EQ(b.apply(rule, genesis), Answer::applied());
  EXPECT_EQ(*b.value("family/name"), Value("The Family"));
  // The new root goes both to the state, as the current key, and to the context, whose set also
  // remembers former root keys.
  EXPECT_EQ(b.state.root(), b.root.id().bytes);
  EXPECT_TRUE(b.context.root_keys.contains(b.root.id()));

  // The same entry passes the checks of key, seq and hash again, so the stored family is what
  // stops it.
  EXPECT_EQ(b.apply(rule, genesis), Answer::refused("the family was created already"));
}

TEST(FamilyCreatedRule, NameIsReadAfterTheFamilyChecks) {
  // Each body gets its own pinned genesis entry, otherwise the hash check would answer before the
  // name is read. Two spaces count as 0 characters, and 101 letters are one over the limit.
  for (auto [body, text] : std::vector<std::pair<Map, std::string>>{
           {Map{}, "body key 0 (name) missing"},
           {Map{}.with(0, 7u), "body key 0 (name) has the wrong type"},
           {Map{}.with(0, "  "), "name: 0 characters, allowed 1 to 100"},
           {Map{}.with(0, std::string(101, 'n')), "name: 101 characters, allowed 1 to 100"}}) {
    // A new bench for each body, because the pin differs every time.
    RuleBench b;
    const auto genesis = b.entry(b.root, code::kFamilyCreated, body);
    b.anchor.genesis = genesis.hash();
    EXPECT_EQ(b.apply(m::FamilyCreated{}, genesis), Answer::refused(text));
  }
}

// The root key is refused here although it may rename devices: the family's name belongs to the
// Photo homes. The author is judged before the body, so a Mirror gets not_allowed even with a good
// name.
TEST_F(FamilyRules, FamilyRenamedOnlyByAMemberPhotoHome) {
  const m::FamilyRenamed rule;
  EXPECT_EQ(b.apply(rule, b.root, code::kFamilyRenamed, Map{}.with(0, "Root's")),
            Answer::not_allowed());
  EXPECT_EQ(b.apply(rule, mirror, code::kFamilyRenamed, Map{}.with(0, "Mirror's")),
            Answer::not_allowed());
  EXPECT_EQ(b.apply(rule, photo_home, code::kFamilyRenamed, Map{}),
            Answer::refused("body key 0 (name) missing"));
  EXPECT_EQ(b.apply(rule, photo_home, code::kFamilyRenamed, Map{}.with(0, std::string(101, 'x'))),
            Answer::refused("name: 101 characters, allowed 1 to 100"));
  // The state keeps the text as the entry carries it.
  EXPECT_EQ(b.apply(rule, photo_home, code::kFamilyRenamed, Map{}.with(0, " Home ")),
            Answer::applied());
  // Spaces alone do not count towards the length, yet the ones around the word are not cut off
  // when the name is stored.
  EXPECT_EQ(*b.value("family/name"), Value(" Home "));
}

// The root key hands over to a key that has been neither a root key nor a device. Reuse is refused
// even for keys no longer active, so one key cannot hold two places in the family's history.
TEST_F(FamilyRules, RecoveryKeyReplaced) {
  const m::RecoveryKeyReplaced rule;
  TestSigner next{0x02}, after{0x03};
  // The body carries one field, the new key's ID bytes under key 0.
  auto to = [](const TestSigner& k) { return Map{}.with(0, k.id().bytes); };

  EXPECT_EQ(b.apply(rule, photo_home, code::kRecoveryKeyReplaced, to(next)), Answer::not_allowed());
  EXPECT_EQ(b.apply(rule, b.root, code::kRecoveryKeyReplaced, Map{}.with(0, 5u)),
            Answer::refused("body key 0 (new_root) has the wrong type"));
  // The current root counts as a former one too, so replacing a key with itself is refused.
  EXPECT_EQ(b.apply(rule, b.root, code::kRecoveryKeyReplaced, to(b.root)),
            Answer::refused("new_root was a root key or a device before"));
  EXPECT_EQ(b.apply(rule, b.root, code::kRecoveryKeyReplaced, to(mirror)),
            Answer::refused("new_root was a root key or a device before"));
  // A device that was removed was still added once.
  b.remove_device(mirror, 2, 0);
  EXPECT_EQ(b.apply(rule, b.root, code::kRecoveryKeyReplaced, to(mirror)),
            Answer::refused("new_root was a root key or a device before"));

  EXPECT_EQ(b.apply(rule, b.root, code::kRecoveryKeyReplaced, to(next)), Answer::applied());
  // The state holds one root key, the current one, while the set in the context grows with each
  // replacement.
  EXPECT_EQ(b.state.root(), next.id().bytes);
  EXPECT_TRUE(b.context.root_keys.contains(next.id()));
  // From here on the new key is the root, and the old one is nothing.
  EXPECT_EQ(b.apply(rule, b.root, code::kRecoveryKeyReplaced, to(after)), Answer::not_allowed());
  // The first root key has lost its power but is still remembered, so the family cannot go back to
  // it.
  EXPECT_EQ(b.apply(rule, next, code::kRecoveryKeyReplaced, to(b.root)),
            Answer::refused("new_root was a root key or a device before"));
  // The key that took over has the full right to hand over again.
  EXPECT_EQ(b.apply(rule, next, code::kRecoveryKeyReplaced, to(after)), Answer::applied());
}

// A member Photo home makes the choice, and the chosen device must be a member Photo home as well.
// The root key cannot choose.
TEST_F(FamilyRules, ActivePhotoHomeChosen) {
  const m::ActivePhotoHomeChosen rule;
  TestSigner second{0x11}, gone{0x12};
  b.add_device(second, 1);
  b.add_device(gone, 1);
  // Removed after being added as a Photo home, so its role alone would fit and the missing
  // membership decides.
  b.remove_device(gone, 1, 3);
  auto pick = [](const TestSigner& d) { return Map{}.with(0, d.id().bytes); };

  EXPECT_EQ(b.apply(rule, b.root, code::kActivePhotoHomeChosen, pick(second)),
            Answer::not_allowed());
  EXPECT_EQ(b.apply(rule, mirror, code::kActivePhotoHomeChosen, pick(second)),
            Answer::not_allowed());
  EXPECT_EQ(b.apply(rule, photo_home, code::kActivePhotoHomeChosen, Map{}),
            Answer::refused("body key 0 (device) missing"));
  // Three different causes give one answer: the Mirror is a member with another role, the second
  // was removed, the third was never added.
  for (const TestSigner* d : {&mirror, &gone, &outsider}) {
    EXPECT_EQ(b.apply(rule, photo_home, code::kActivePhotoHomeChosen, pick(*d)),
              Answer::refused("device is not a member Photo home"));
  }
  EXPECT_EQ(b.apply(rule, photo_home, code::kActivePhotoHomeChosen, pick(second)),
            Answer::applied());
  // Stored as plain ID bytes; the next check reads the same value back as a device ID.
  EXPECT_EQ(*b.value("family/active_photo_home"), Value(second.id().bytes));
  EXPECT_EQ(b.state.chosen_photo_home(), second.id());
}

// Tests both ends of the code ranges: roles run from 1 to 5 and platforms from 1 to 6, so 0 fails
// for both, as do 6 and 7 one step above.
TEST(MembershipCodes, RoleAndPlatformChecksOfTheDeviceAddedRule) {
  EXPECT_EQ(m::check_role_code(0).error(), "unknown role");
  EXPECT_EQ(m::check_role_code(6).error(), "unknown role");
  EXPECT_TRUE(m::check_role_code(5));
  EXPECT_EQ(m::check_platform_code(7).error(), "unknown platform");
  EXPECT_TRUE(m::check_platform_code(6));
  EXPECT_EQ(m::role_name(1), "photo_home");
  EXPECT_EQ(m::platform_name(5), "linux");
  // An unknown code gives no name at all, so a caller must handle the empty case.
  EXPECT_EQ(m::platform_name(0), std::nullopt);
}

}  // namespace
}  // namespace qor_record::testing
