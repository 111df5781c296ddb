/*
 * Checks what register_v1() puts into a fold registry: the exact set of type codes, the rule
 * behind a code, and what becomes of rules that were there before. Two tests go on to run entries
 * through Fold::from_scratch, where a code without a rule and a rule that turns the author away
 * must be listed with different reasons. The expected codes are written out by hand, so a new code
 * has to be added here as well.
 */
#include "qor/record/family/rules/registry.hpp"

#include <gtest/gtest.h>

#include <set>

#include "../fold/fold_support.hpp"

namespace qor_record::rules {
namespace {

TEST(RegisterV1, RegistersExactlyTheVersionOneCodes) {
  const fold::Registry r = register_v1();
  // These 27 codes and the 8 from 20 to 27 make 35, the number kV1Codes has to match. Comparing
  // whole sets finds an extra code as well as a missing one.
  std::set<std::uint64_t> want = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                  16, 17, 30, 31, 40, 42, 43, 44, 50, 70, 71, 72, 100};
  for (std::uint64_t c = 20; c <= 27; ++c) want.insert(c);
  std::set<std::uint64_t> got;
  for (const auto& [code, rule] : r.rules()) {
    got.insert(code);
    // A code registered with a null rule would still pass the comparison of codes, so the pointer
    // is checked on its own.
    EXPECT_NE(rule, nullptr);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.size(), kV1Codes);
  for (std::uint64_t none :
       {0u, 15u, 18u, 19u, 28u, 29u, 32u, 39u, 41u, 45u, 49u, 51u, 69u, 73u, 99u, 101u}) {
    EXPECT_EQ(r.find(none), nullptr) << none;
  }
  EXPECT_EQ(r.find(std::uint64_t{1} << 63), nullptr);
}

// Where codes share a rule type, the kind is the distance from the first of them: 27 - 20 = 7 for
// AlbumEdit, 44 - 42 = 2 for PhotoLink. The other types in the table report no kind.
TEST(RegisterV1, KindByteReachesTheSharedRuleType) {
  const fold::Registry r = register_v1();
  struct Case {
    std::uint64_t code;
    std::string_view name;
    std::optional<std::uint8_t> kind;
  };
  const std::vector<Case> cases = {
      {20, "AlbumEdit", 0},
      {27, "AlbumEdit", 7},
      {42, "PhotoLink", 0},
      {43, "PhotoLink", 1},
      {44, "PhotoLink", 2},
      {2, "DeviceAdded", std::nullopt},
      {14, "ActivePhotoHomeChosen", std::nullopt},
      {100, "Checkpoint", std::nullopt},
  };
  for (const Case& c : cases) {
    const fold::TypeRule* rule = r.find(c.code);
    // ASSERT ends the test here, because the next checks go through the pointer.
    ASSERT_NE(rule, nullptr) << c.code;
    EXPECT_EQ(rule->name(), c.name) << c.code;
    EXPECT_EQ(rule->kind(), c.kind) << c.code;
  }
  // Each code has a rule object of its own.
  EXPECT_NE(r.find(20), r.find(21));
}

// A rule that can be told from the real ones by its name. The test never applies it, so its empty
// outcome plays no part.
struct Marker final : fold::TypeRule {
  fold::Outcome apply(fold::ApplyCx&) const override { return {}; }
  std::string_view name() const override { return "Marker"; }
};

TEST(RegisterV1, ReplacesCodesAlreadyPresentAndKeepsOthers) {
  fold::Registry before;
  before.insert(2, std::make_shared<Marker>());
  before.insert(15, std::make_shared<Marker>());
  const fold::Registry r = register_v1(std::move(before));
  EXPECT_EQ(r.find(2)->name(), "DeviceAdded");
  EXPECT_EQ(r.find(15)->name(), "Marker");
  // Code 2 was replaced and adds nothing to the count; code 15 is not a version one code and
  // accounts for the extra rule.
  EXPECT_EQ(r.size(), kV1Codes + 1);
}

TEST(RegisterV1, FoldListsCodesWithoutRule) {
  using namespace fold::testing;
  auto registry = std::make_shared<const fold::Registry>(register_v1());
  const std::vector<Entry> es = {make_entry(device(1), 1, kWall, 0, 15),
                                 make_entry(device(1), 2, kWall + 1, 0, 101)};
  const fold::Fold f = fold::Fold::from_scratch(anchor(), registry, std::span<const Entry>(es));
  ASSERT_EQ(f.not_applied().size(), 2u);
  EXPECT_EQ(f.not_applied()[0].reason, fold::NotApplied::Reason::no_rule);
  EXPECT_EQ(f.not_applied()[1].reason, fold::NotApplied::Reason::no_rule);
  EXPECT_EQ(f.applied(), 0u);
  EXPECT_TRUE(f.state().empty());
}

}  // namespace
}  // namespace qor_record::rules

namespace qor_record::rules {
namespace {

TEST(RegisterV1, CodesReachTheirOwnRules) {
  const fold::Registry r = register_v1();
  const std::vector<std::pair<std::uint64_t, std::string_view>> cases = {
      {2, "DeviceAdded"},    {10, "DriveRemoved"},        {11, "MirrorStatus"},
      {16, "RuleSet"},       {17, "RuleSettings"},        {30, "LocationEstimate"},
      {31, "OnThisTrip"},    {40, "PhotoDeletedOnPhone"}, {42, "PhotoLink"},
      {44, "PhotoLink"},     {50, "MemoryHidden"},        {70, "SourceAdded"},
      {71, "SourceUpdated"}, {72, "SourceRemoved"},       {100, "Checkpoint"},
  };
  // A stranger's entry is not allowed by a real rule, where a stand-in
  // would have refused it as not built.
  using namespace fold::testing;
  auto registry = std::make_shared<const fold::Registry>(register_v1());
  std::vector<Entry> es;
  std::uint64_t seq = 0;
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(r.find(code)->name(), name) << code;
    ++seq;
    es.push_back(make_entry(device(9), seq, kWall + seq, 0, code));
  }
  const fold::Fold f = fold::Fold::from_scratch(anchor(), registry, std::span<const Entry>(es));
  // The count comes first, since the loop below would pass on an empty list without checking
  // anything.
  ASSERT_EQ(f.not_applied().size(), cases.size());
  for (const fold::NotApplied& n : f.not_applied()) {
    EXPECT_EQ(n.reason, fold::NotApplied::Reason::not_allowed) << n.type_code;
  }
}

}  // namespace
}  // namespace qor_record::rules
