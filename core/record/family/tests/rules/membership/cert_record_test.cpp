// The certificate chain check reading removals and roles from the state.

#include <gtest/gtest.h>

#include "../../support/rule_bench.hpp"
#include "qor/record/family/rules/cert_record.hpp"

namespace qor_record::testing {
namespace {

using cert::ChainError;

struct StateChain : ::testing::Test {
  RuleBench b;
  TestSigner home{0x10}, phone{0x40};

  // The phone's certificate, signed by the Photo home at `issued`, and the
  // Photo home's own, signed by the root key.
  std::vector<std::vector<std::uint8_t>> chain(std::uint64_t issued) {
    cert::MemberCert c;
    c.family = b.anchor.family;
    c.subject = phone.id();
    c.box = box_of(phone);
    c.role = 4;
    c.platform = 1;
    c.issued = {issued, 0};
    c.perms = {"member"};
    cert::MemberCert h = c;
    h.subject = home.id();
    h.box = box_of(home);
    h.role = 1;
    h.platform = 5;
    h.issued = {kWall, 0};
    return {*c.sign(home), *h.sign(b.root)};
  }

  std::optional<ChainError::Kind> check(std::uint64_t issued) {
    rules::membership::StateCertRecord record(b.state);
    cert::ChainContext cx{{b.root.id()}, b.anchor.family, &record};
    auto r = cert::check_chain(chain(issued), cx);
    if (r) return std::nullopt;
    return r.error().kind();
  }

  void set_at(const std::string& key, Value v, std::uint64_t wall) {
    b.state.set(key, std::move(v), entry::OrderKey::by_author(hlc::Hlc{wall, 0}, b.root.id()));
  }
  Value removed(std::uint64_t reason) {
    return Value::array({Value(reason), Value(0u), Value(0u)});
  }
};

TEST_F(StateChain, ReadsRoleAndRemovalWithTheirClocks) {
  set_at(state::keys::device(home.id(), "role"), Value(2u), kWall + 50);
  set_at(state::keys::device(home.id(), "removed"), removed(2), kWall + 70);
  rules::membership::StateCertRecord record(b.state);
  auto role = record.role(home.id());
  ASSERT_TRUE(role);
  EXPECT_EQ(role->code, 2u);
  EXPECT_EQ(role->at, (hlc::Hlc{kWall + 50, 0}));
  auto removal = record.removal(home.id());
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->reason, 2u);
  EXPECT_EQ(removal->at, (hlc::Hlc{kWall + 70, 0}));
  EXPECT_FALSE(record.role(phone.id()));
  // A removal that does not read as three numbers is none.
  set_at(state::keys::device(phone.id(), "removed"), Value("x"), kWall);
  EXPECT_FALSE(record.removal(phone.id()));
}

TEST_F(StateChain, RoleAndRemovalInTheRecordDecide) {
  EXPECT_EQ(check(kWall + 100), std::nullopt);

  // A role other than Photo home set at or before the issue time.
  set_at(state::keys::device(home.id(), "role"), Value(2u), kWall + 100);
  EXPECT_EQ(check(kWall + 100), ChainError::Kind::signer_not_photo_home_in_record);
  EXPECT_EQ(check(kWall + 99), std::nullopt);

  // Sold: what it signed before the removal stands.
  set_at(state::keys::device(home.id(), "removed"), removed(1), kWall + 200);
  EXPECT_EQ(check(kWall + 199), std::nullopt);
  EXPECT_EQ(check(kWall + 200), ChainError::Kind::signer_removed);
  // Lost: nothing it signed stands.
  set_at(state::keys::device(home.id(), "removed"), removed(2), kWall + 200);
  EXPECT_EQ(check(kWall + 1), ChainError::Kind::signer_removed);

  set_at(state::keys::device(phone.id(), "removed"), removed(4), kWall + 300);
  EXPECT_EQ(check(kWall + 1), ChainError::Kind::member_removed);
}

}  // namespace
}  // namespace qor_record::testing
