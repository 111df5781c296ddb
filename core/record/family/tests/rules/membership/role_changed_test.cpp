// Role changes and the member certificate they carry.

#include <gtest/gtest.h>

#include "../../support/rule_bench.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::testing {
namespace {

namespace m = rules::membership;
using body::code::kRoleChanged;

// A change without a certificate. That is enough when a device steps itself down, while moving
// another device needs key 2 as well.
Map change(const TestSigner& d, std::uint64_t role) {
  return Map{}.with(0, d.id().bytes).with(1, role);
}
// Adds the signed certificate as bytes under key 2; a text there is refused for its type.
Map change(const TestSigner& d, std::uint64_t role, std::vector<std::uint8_t> cert) {
  return change(d, role).with(2, Value(std::move(cert)));
}

// The roles are 1 Photo home, 2 Mirror, 3 Viewer, 4 phone and 5 browser. The first three are the
// computer roles, between which this rule may move a device.
struct RoleChangedRule : ::testing::Test {
  RuleBench b;
  const m::RoleChanged rule;
  TestSigner photo_home{0x10}, mirror{0x20}, viewer{0x30}, phone{0x40}, browser{0x50},
      outsider{0x60};
  TestSigner odd{0x31};  // a member whose stored role code is no role

  void SetUp() override {
    b.set_root(b.root);
    b.add_device(photo_home, 1);
    // The Mirror has a platform, person and permissions of its own, so a certificate for it must
    // repeat these values and not the bench's defaults.
    b.add_device(mirror, 2, 4, person_id(3), {"member", "extra"});
    b.add_device(viewer, 3);
    b.add_device(phone, 4, 1, person_id(7));
    b.add_device(browser, 5, 6);
    // The bench stores the code 9 as given, so the rule meets a role in the state that it would
    // refuse in an entry.
    b.add_device(odd, 9);
  }
};

// The order is: author, body keys, the new role's code, the target's membership, its stored role,
// computer roles on both sides, the author's right to make this change, and last the certificate.
// Role 6 for an outsider is therefore "unknown role" and not "not a current member".
TEST_F(RoleChangedRule, RefusalsInCheckOrder) {
  struct Case {
    const char* what;
    const TestSigner& author;
    Map body;
    Answer expected;
  };
  // A Mirror cannot go from 2 to 1 by itself, and a Viewer going from 3 to 3 is no step down. A
  // Mirror may step down, but not with a certificate it signed itself.
  const std::vector<Case> cases = {
      {"a stranger", outsider, change(viewer, 3), Answer::not_allowed()},
      {"a member without a known role", odd, change(odd, 3), Answer::not_allowed()},
      {"device missing", photo_home, Map{}.with(1, 2u),
       Answer::refused("body key 0 (device) missing")},
      {"role missing", photo_home, Map{}.with(0, viewer.id().bytes),
       Answer::refused("body key 1 (role) missing")},
      {"cert not bytes", photo_home, change(viewer, 2).with(2, "cert"),
       Answer::refused("body key 2 (cert) has the wrong type")},
      // "unknown role" comes before every look at the device.
      {"role 6", photo_home, change(outsider, 6), Answer::refused("unknown role")},
      {"role 0", photo_home, change(viewer, 0), Answer::refused("unknown role")},
      {"not a member", photo_home, change(outsider, 2), Answer::refused("not a current member")},
      {"stored role 9", photo_home, change(odd, 2),
       Answer::refused("the device's role is unknown")},
      {"a phone's role", photo_home, change(phone, 2),
       Answer::refused("only a computer role changes, to a computer role")},
      {"to phone", photo_home, change(viewer, 4),
       Answer::refused("only a computer role changes, to a computer role")},
      {"to browser", b.root, change(viewer, 5),
       Answer::refused("only a computer role changes, to a computer role")},
      {"a browser's role", photo_home, change(browser, 3),
       Answer::refused("only a computer role changes, to a computer role")},
      {"a Mirror moving itself up", mirror, change(mirror, 1), Answer::not_allowed()},
      {"a Viewer moving another", viewer, change(mirror, 3), Answer::not_allowed()},
      {"a Viewer staying a Viewer", viewer, change(viewer, 3), Answer::not_allowed()},
      {"a Photo home without a certificate", photo_home, change(viewer, 1),
       Answer::refused("certificate required")},
      {"the root key without a certificate", b.root, change(viewer, 2),
       Answer::refused("certificate required")},
      {"a Mirror stepping down with a certificate", mirror,
       change(mirror, 3, b.cert(mirror, mirror, 3)),
       Answer::refused("only a Photo home or the root key signs certificates")},
  };
  // No case may apply, so the devices keep the roles from SetUp throughout the table.
  for (const Case& c : cases) {
    EXPECT_EQ(b.apply(rule, c.author, kRoleChanged, c.body), c.expected) << c.what;
  }
}

TEST_F(RoleChangedRule, MissingMemberRecord) {
  // The good record is taken out before the text goes in, so that the text is what the rule finds.
  // The role is still readable, which lets the rule get as far as the record.
  b.state.unset(fold::member_key(viewer.id()));
  b.state.set(fold::member_key(viewer.id()), Value("not a record"), b.at());
  // The certificate is a matching one, so the refusal can only come from the record that it should
  // be compared with.
  EXPECT_EQ(
      b.apply(rule, photo_home, kRoleChanged, change(viewer, 1, b.cert(photo_home, viewer, 1))),
      Answer::refused("member record unreadable"));
}

// Lowering one's own role gives no new rights, so no signature is needed: the Mirror goes from 2
// to 3 and the Photo home from 1 to 2.
TEST_F(RoleChangedRule, StepDownWithoutCertificate) {
  EXPECT_EQ(b.apply(rule, mirror, kRoleChanged, change(mirror, 3)), Answer::applied());
  EXPECT_EQ(b.state.role_code(mirror.id()), 3u);
  // The member record keeps the certificate entry it had.
  EXPECT_EQ(b.state.device_cert_entry(mirror.id()), hash_of(0xce));
  // A Photo home stepping itself down needs none either.
  EXPECT_EQ(b.apply(rule, photo_home, kRoleChanged, change(photo_home, 2)), Answer::applied());
  // A Photo home could sign a certificate for itself, but the rule does not ask for one here.
  EXPECT_EQ(b.state.role_code(photo_home.id()), 2u);
}

TEST_F(RoleChangedRule, CertifiedChangeReplacesTheCertificateEntry) {
  // Built on its own because its hash is needed afterwards.
  const auto e =
      b.entry(photo_home, kRoleChanged, change(viewer, 1, b.cert(photo_home, viewer, 1)));
  EXPECT_EQ(b.apply(rule, e), Answer::applied());
  EXPECT_EQ(b.state.role_code(viewer.id()), 1u);
  // The state records the hash of the entry that carried the certificate, not a hash of the
  // certificate. It points to where the certificate can be found.
  EXPECT_EQ(b.state.device_cert_entry(viewer.id()), e.hash());
  // The context must remember every device raised to Photo home, since it may not remove itself
  // later, even after stepping down.
  EXPECT_TRUE(b.context.photo_home_devices.contains(viewer.id()));

  // The root key signs certificates too; the person and permissions come
  // from the member record.
  const auto cert = b.cert(b.root, mirror, 3, 4, person_id(3), {"member", "extra"});
  // The certificate is signed by the root key because the root key writes the entry; signer and
  // author must be the same. Platform 4, person 3 and both permissions repeat what SetUp stored
  // for the Mirror.
  EXPECT_EQ(b.apply(rule, b.root, kRoleChanged, change(mirror, 3, cert)), Answer::applied());
  EXPECT_EQ(b.state.role_code(mirror.id()), 3u);
}

// A certificate must be readable, signed by the entry's author and equal to the entry and the
// member record in each field tested. Otherwise a device could hold a certificate that says more
// than the record does.
TEST_F(RoleChangedRule, CertificateMustMatchTheEntry) {
  const std::string mismatch = "certificate fields do not match the entry";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> cert;
    Answer expected;
  };
  // Each certificate differs from the good one in a single point. The second is signed by the root
  // key, which may sign in its own entries but not in one written by the Photo home. The good
  // certificate stands last because it applies and changes the viewer's role.
  const std::vector<Case> cases = {
      {"not a certificate",
       {0x01, 0x02},
       Answer::refused("member certificate not in deterministic CBOR")},
      {"signed by another Photo home", b.cert(b.root, viewer, 2),
       Answer::refused("certificate not signed by the entry's author")},
      {"another subject", b.cert(photo_home, phone, 2), Answer::refused(mismatch)},
      {"another role", b.cert(photo_home, viewer, 1), Answer::refused(mismatch)},
      {"another platform", b.cert(photo_home, viewer, 2, 4), Answer::refused(mismatch)},
      {"a person the device has not", b.cert(photo_home, viewer, 2, 5, person_id(3)),
       Answer::refused(mismatch)},
      {"other permissions", b.cert(photo_home, viewer, 2, 5, std::nullopt, {"member", "x"}),
       Answer::refused(mismatch)},
      {"another family",
       b.cert(photo_home, viewer, 2, 5, std::nullopt, {"member"}, test_family(0x42)),
       Answer::refused(mismatch)},
      {"all fields", b.cert(photo_home, viewer, 2), Answer::applied()},
  };
  // The entry stays the same, viewer to role 2, and only the certificate varies.
  for (const Case& c : cases) {
    EXPECT_EQ(b.apply(rule, photo_home, kRoleChanged, change(viewer, 2, c.cert)), c.expected)
        << c.what;
  }
}

// The readers work on a bare value, so no bench or state is needed.
TEST(MemberRecord, Readers) {
  // Five fields in a fixed order; the first two are read back below as the box key and the
  // platform, and the texts as the permissions.
  const auto record = fold::member_value(hash_of(1).bytes, 4, person_id(2).bytes,
                                         std::vector<std::string>{"a", "b"}, hash_of(3).bytes);
  EXPECT_EQ(m::member_permissions(record), (std::vector<std::string>{"a", "b"}));
  auto bp = m::member_xkey_platform(record);
  // ASSERT, because the next two lines read through the result.
  ASSERT_TRUE(bp);
  EXPECT_EQ(bp->box, hash_of(1).bytes);
  EXPECT_EQ(bp->platform, 4u);

  // A value that is no array gives an empty list of permissions rather than an error.
  EXPECT_TRUE(m::member_permissions(Value("x")).empty());
  // The platform is missing here. The reader returns both fields or nothing, not a half-filled
  // result.
  EXPECT_FALSE(m::member_xkey_platform(Value::array({Value(hash_of(1).bytes)})));
  // Both fields are present, but the first holds 16 bytes, too short for a box key.
  EXPECT_FALSE(m::member_xkey_platform(Value::array({Value(person_id(1).bytes), Value(4u)})));
  // The first array counts, and only its texts.
  EXPECT_EQ(m::member_permissions(Value::array(
                {Value(1u), Value::array({Value("p"), Value(2u)}), Value::array({Value("q")})})),
            (std::vector<std::string>{"p"}));
}

}  // namespace
}  // namespace qor_record::testing
