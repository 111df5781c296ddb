// Membership answers over real families under the real rules, and over a
// family whose membership rules take anything (the test's own, below), so
// that the entries a hostile peer could sign reach the walks: certificates
// that are empty, text, no envelope or a stranger's; replacements of the
// root whose key is short or loops back; chains that sign each other.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lax_rules.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/rules/cert_record.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_net::family {
namespace {

using qor_cbor::Map;
using qor_cbor::Value;
using qor_record::body::Item;
using testfamily::Key;
using testfamily::TestFamily;
using testing::kSetRoot;
using testing::lax_rules;

namespace code = qor_record::body::code;

// The map fits what the lax rule asks for: 32 bytes under key 0 and a number under key 2. Key 7
// takes any value, so a broken certificate still makes the device a member and reaches the walks.
Item added(const DeviceId& device, Value cert, std::uint64_t role = 1) {
  return {code::kDeviceAdded, Map{}.with(0u, Value(device.bytes)).with(2u, role).with(7u, cert)};
}
// Key 1 is put in just for a refused entry, because the lax rule refuses on its presence and does
// not look at its value.
Item replaced(Value key, bool refused = false) {
  Map m = Map{}.with(0u, std::move(key));
  if (refused) m = std::move(m).with(1u, true);
  return {code::kRecoveryKeyReplaced, std::move(m)};
}
// Moves the state's root with an entry that first_replacement passes over because of its type, so
// the current root can differ from the key at which the walk of replacements ends.
Item set_root(const DeviceId& key) { return {kSetRoot, Map{}.with(0u, Value(key.bytes))}; }
Value bytes(const std::vector<std::uint8_t>& b) { return Value(std::span<const std::uint8_t>(b)); }

// A lax family without members: only the root and what a test writes.
struct LaxFamily {
  TestFamily f{{.members = false, .registry = lax_rules()}};
  // Declared after `f`, as its initial value is read from `f.root` and members are initialised in
  // the order of declaration.
  DeviceId root = TestFamily::id(f.root);

  FamilyRecord record() const { return f.record_for(TestFamily::id(f.home)); }
};

// Turns either result into one text, so that a single comparison covers both and a chain that was
// not expected shows its length when the test fails.
std::string chain_text(const std::expected<std::vector<CertBytes>, error::NetError>& c) {
  return c ? "a chain of " + std::to_string(c->size()) : c.error().message();
}

// The receiving side's check of a chain, with the same roots and record.
void expect_passes(const FamilyRecord& record, const std::vector<CertBytes>& chain,
                   const DeviceId& device) {
  // The context below keeps a pointer to this object, so it has to live until check_chain has
  // returned.
  const qor_record::rules::membership::StateCertRecord certs(record.state());
  const qor_record::cert::ChainContext cx{family_roots(record), record.identity().family, &certs};
  const auto checked = qor_record::cert::check_chain(chain, cx);
  // A failed ASSERT returns from this helper alone, before the result is dereferenced; the calling
  // test goes on.
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->front().cert.subject, device);
}

// ---- real families ----

TEST(Membership, MembershipTypes) {
  // Both edges are covered from either side: 0 and 1 below, 15 and 16 above.
  for (const auto& [type, yes] : std::vector<std::pair<std::uint64_t, bool>>{
           {0, false}, {1, true}, {3, true}, {15, true}, {16, false}, {30, false}}) {
    EXPECT_EQ(is_membership_type(type), yes) << type;
  }
}

TEST(Membership, RolesOfMembersOnly) {
  TestFamily f;
  ASSERT_NO_THROW(f.write(f.home, {TestFamily::removal(TestFamily::id(f.viewer))}));
  const auto& record = f.whole();
  const struct {
    DeviceId device;
    std::optional<Role> role;
  } cases[] = {
      {TestFamily::id(f.home), Role::photo_home},
      {TestFamily::id(f.mirror), Role::mirror},
      {TestFamily::id(f.phone), Role::phone},
      {TestFamily::id(f.viewer), std::nullopt},  // removed, its role still stored
      {TestFamily::id(f.root), std::nullopt},
      {testfamily::id_of(testfamily::key(0x66)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(member_role(record, c.device), c.role) << c.device;
  // Shows that the empty answer for the removed viewer comes from the membership test in
  // member_role and not from a missing role.
  EXPECT_EQ(record.state().role(TestFamily::id(f.viewer)), Role::viewer);
}

TEST(Membership, HighestSeqCountsSingles) {
  TestFamily f;
  const DeviceId home = TestFamily::id(f.home);
  const DeviceId mirror = TestFamily::id(f.mirror);
  auto record = f.record_for(mirror);
  // Taken before the home writes more. The mirror's record gets later entries just through
  // receive, so this stays the end of the home's chain as the mirror knows it.
  const std::uint64_t chain_end = record.log(home).back().seq();
  EXPECT_EQ(highest_seq(record, home), chain_end);
  EXPECT_EQ(highest_seq(record, TestFamily::id(f.viewer)), 0u);

  // The home writes three ordinary entries and then a removal; only the
  // removal reaches the mirror, which keeps it as a single past the gap.
  f.bulk(f.home, 3);
  const auto removal = f.write(f.home, {TestFamily::removal(TestFamily::id(f.viewer))});
  const std::vector<std::vector<std::uint8_t>> batch{
      {removal[0].bytes().begin(), removal[0].bytes().end()}};
  record.receive(home, batch, home, f.clock->wall_ms());
  // The chain must not have grown, or the next line would pass without the singles being looked
  // at.
  ASSERT_EQ(record.log(home).back().seq(), chain_end);
  // Three ordinary entries and the removal: if the chain ended at 5, they have seqs 6 to 8 and the
  // removal has 9, which is 5 + 4.
  EXPECT_EQ(highest_seq(record, home), chain_end + 4);
}

TEST(Membership, GenesisAndRootOfARealFamily) {
  TestFamily f;
  const auto genesis = genesis_entry(f.whole());
  ASSERT_TRUE(genesis);
  EXPECT_EQ(genesis->hash(), f.genesis->hash());
  EXPECT_EQ(family_roots(f.whole()), std::vector<DeviceId>{TestFamily::id(f.root)});

  // A record that holds nothing.
  const auto empty = FamilyRecord::make(f.identity(TestFamily::id(f.home)),
                                        std::make_unique<qor_record::store::MemoryStorage>());
  // With no entries there is no genesis author to start from, and the state has no root to append,
  // so the list of roots is empty too. The chain then fails in its first round and names the
  // device asked for.
  EXPECT_FALSE(genesis_entry(empty));
  EXPECT_TRUE(family_roots(empty).empty());
  EXPECT_EQ(chain_text(cert_chain(empty, TestFamily::id(f.home))),
            "family record: no member certificate of " + TestFamily::id(f.home).short_text());
}

TEST(Membership, ChainsOfEveryMemberPassTheCheck) {
  TestFamily f;
  for (const Key* k : {&f.home, &f.mirror, &f.viewer, &f.phone}) {
    const DeviceId device = TestFamily::id(*k);
    const auto chain = cert_chain(f.whole(), device);
    ASSERT_TRUE(chain) << chain.error().message();
    // The home's certificate is the root's; the others are the home's.
    EXPECT_EQ(chain->size(), k == &f.home ? 1u : 2u);
    EXPECT_EQ(chain->front(), *member_cert(f.whole(), device));
    expect_passes(f.whole(), *chain, device);
  }
  // Read as an admission reads it, through the shared record.
  shared::SharedRecord shared{f.record_for(TestFamily::id(f.mirror))};
  const auto phone = TestFamily::id(f.phone);
  // Chain and role are worked out in one read, under one hold of the lock, so both describe the
  // same state. They own their data and can be used after the lock is released.
  const auto [chain, role] = shared.read([&](const FamilyRecord& r) {
    return std::make_pair(cert_chain(r, phone), member_role(r, phone));
  });
  EXPECT_TRUE(chain);
  EXPECT_EQ(role, Role::phone);
  // The phone's own, membership-only record gives the same chain.
  const auto phone_record = f.phone_record(phone);
  EXPECT_EQ(cert_chain(phone_record, phone), chain);
}

// What the plain walk of every entry finds for a device's certificate.
std::optional<CertBytes> walked_cert(const FamilyRecord& record, const DeviceId& d) {
  // Starts from the same hash as member_cert but leaves out the search by clock, so a difference
  // between the two points to that shortcut.
  const auto hash = record.state().device_cert_entry(d);
  if (!hash) return std::nullopt;
  for (const auto& e : record.all_entries()) {
    if (e.hash() == *hash) return cert_in_entry(e);
  }
  return std::nullopt;
}

TEST(Membership, LookupsAgreeWithTheWalk) {
  TestFamily f;
  // A role change with a new certificate, and a device added by the root.
  const Key extra = testfamily::key(0x60);
  // A role change carries its certificate under body key 2, not 7, and becomes the entry the state
  // names for the viewer. The lookup must then find this entry and not the one that first added
  // the viewer.
  const auto changed =
      f.write(f.home, {qor_record::body::RoleChanged{TestFamily::id(f.viewer), testfamily::kMirror,
                                                     f.cert(f.home, f.viewer, testfamily::kMirror)}
                           .item()});
  // Puts a certificate into the root's chain as well, so the search by clock has to look through
  // the chains of more than one author.
  f.write(f.root, {f.device_added(f.root, extra, testfamily::kViewer)});
  f.bulk(f.mirror, 20);
  for (const auto* record : {&f.whole()}) {
    for (const Key* k : {&f.home, &f.mirror, &f.viewer, &f.phone, &extra, &f.root}) {
      const DeviceId d = TestFamily::id(*k);
      EXPECT_EQ(member_cert(*record, d), walked_cert(*record, d)) << d;
    }
  }
  const auto viewer_chain = cert_chain(f.whole(), TestFamily::id(f.viewer));
  ASSERT_TRUE(viewer_chain);
  EXPECT_EQ(viewer_chain->front(), cert_in_entry(changed[0]));
  const auto phone = f.phone_record(TestFamily::id(f.phone));
  EXPECT_EQ(genesis_entry(phone)->hash(), f.genesis->hash());
  EXPECT_EQ(member_cert(phone, TestFamily::id(f.viewer)),
            walked_cert(phone, TestFamily::id(f.viewer)));
}

TEST(Membership, ChainsOfSixteenAndSeventeen) {
  TestFamily f;
  // Photo homes, each adding the next: H1 by the home, H2 by H1, ...
  std::vector<Key> homes;
  for (std::uint8_t i = 0; i < 16; ++i) homes.push_back(testfamily::key(0x40 + i));
  // Points into `homes` from the second loop on. The vector is filled before that, since a
  // push_back that reallocates would leave the pointer dangling.
  const Key* signer = &f.home;
  for (const Key& h : homes) {
    f.write(*signer, {f.device_added(*signer, h, testfamily::kPhotoHome)});
    signer = &h;
  }
  // homes[14] is 16 certificates from the root: home, H1 ... H15.
  const auto sixteen = cert_chain(f.whole(), TestFamily::id(homes[14]));
  ASSERT_TRUE(sixteen) << sixteen.error().message();
  // The sixteenth certificate is the home's, signed by the root. cert_chain tests the signer
  // before the length, so a chain of exactly 16 is returned.
  EXPECT_EQ(sixteen->size(), 16u);
  expect_passes(f.whole(), *sixteen, TestFamily::id(homes[14]));

  const DeviceId last = TestFamily::id(homes[15]);
  // Here the sixteenth certificate is H1's, signed by the home, which is no root, so the length
  // test ends the walk. The message names the device asked for, not the one where the walk
  // stopped.
  EXPECT_EQ(chain_text(cert_chain(f.whole(), last)),
            "family record: the certificate chain of " + last.short_text() + " is longer than 16");
}

// ---- what a hostile peer could sign ----

TEST(Membership, CertificatesInEntries) {
  LaxFamily lax;
  const DeviceId d = testfamily::id_of(testfamily::key(0x50));
  const std::vector<std::uint8_t> some{1, 2, 3};
  // cert_in_entry reads just the type and body of an entry, so the entries are checked as written,
  // whether or not a rule would apply them.
  const auto written = lax.f.write(
      lax.f.root, {added(d, Value("text")),
                   added(d, Value(std::span<const std::uint8_t>{})),
                   added(d, bytes(some)),
                   {code::kDeviceAdded, Map{}.with(0u, Value(d.bytes))},
                   {code::kRoleChanged, Map{}.with(0u, Value(d.bytes)).with(2u, bytes(some))},
                   {code::kRoleChanged, Map{}.with(0u, Value(d.bytes)).with(7u, bytes(some))},
                   TestFamily::removal(d)});
  EXPECT_EQ(cert_in_entry(written[0]), std::nullopt);
  // An empty byte string counts as a certificate of no bytes, which differs from having none; it
  // is left to the verifier to reject it.
  EXPECT_EQ(cert_in_entry(written[1]), CertBytes{});
  EXPECT_EQ(cert_in_entry(written[2]), some);
  EXPECT_EQ(cert_in_entry(written[3]), std::nullopt);
  EXPECT_EQ(cert_in_entry(written[4]), some);
  // The key depends on the type: a role change with its bytes under key 7 carries no certificate.
  EXPECT_EQ(cert_in_entry(written[5]), std::nullopt);
  EXPECT_EQ(cert_in_entry(written[6]), std::nullopt);
}

TEST(Membership, BadCertificatesGiveTheirReasons) {
  LaxFamily lax;
  TestFamily& f = lax.f;
  const Key dev = testfamily::key(0x51);
  const Key stranger = testfamily::key(0x52);
  const DeviceId d = TestFamily::id(dev);
  const std::string failed = "family record: ";
  struct Case {
    Value cert;
    std::string expected;
  };
  // The inner encode gives the bytes of a plain map and the outer Value wraps them as a byte
  // string. It therefore passes as a certificate in cert_in_entry and fails later, in the
  // verifier.
  const auto not_envelope = Value(Value(Map{}.with(1u, 2u)).encode());
  // The first case fails before verification, as text is no byte string. For the next two the
  // expected reason is taken from the verifier itself, so the test checks that cert_chain passes
  // it on and does not depend on its wording.
  const Case cases[] = {
      {Value("a certificate as text"), failed + "no member certificate of " + d.short_text()},
      {Value(std::span<const std::uint8_t>{}),
       failed + qor_record::cert::MemberCert::verify({}).error().message()},
      {not_envelope,
       failed + qor_record::cert::MemberCert::verify(*not_envelope.as_bytes()).error().message()},
      // Well signed, by a key that is no member: the missing signer is named.
      {bytes(f.cert(stranger, dev, 2)),
       failed + "no member certificate of " + TestFamily::id(stranger).short_text()},
  };
  for (const Case& c : cases) {
    // Each round writes the member slot of the same device again, so the record is taken after the
    // write to see the newest certificate.
    f.write(f.root, {added(d, c.cert)});
    const auto record = lax.record();
    EXPECT_EQ(chain_text(cert_chain(record, d)), c.expected);
  }
}

TEST(Membership, CertificatesSigningEachOtherEndAtSixteen) {
  LaxFamily lax;
  TestFamily& f = lax.f;
  const Key a = testfamily::key(0x53);
  const Key b = testfamily::key(0x54);
  // Each signature is good but neither signer is a root, so the walk goes a, b, a, b and so on.
  // cert_chain does not remember the devices it has visited; the limit of 16 is what ends it.
  f.write(f.root, {added(TestFamily::id(a), bytes(f.cert(b, a, 1))),
                   added(TestFamily::id(b), bytes(f.cert(a, b, 1)))});
  const auto record = lax.record();
  EXPECT_EQ(chain_text(cert_chain(record, TestFamily::id(a))),
            "family record: the certificate chain of " + TestFamily::id(a).short_text() +
                " is longer than 16");
}

TEST(Membership, RootReplacements) {
  const Key r2 = testfamily::key(0x22);
  const Key r3 = testfamily::key(0x23);
  const Key r4 = testfamily::key(0x24);
  const DeviceId id2 = TestFamily::id(r2), id3 = TestFamily::id(r3), id4 = TestFamily::id(r4);
  // One byte short of the 32 that get_fixed asks for. The lax rule still applies such an entry
  // without moving the root, so the walk meets it as an applied replacement.
  const std::vector<std::uint8_t> short_key(31, 0x31);

  struct Step {
    const Key* author;  // null: the first root
    Item item;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<DeviceId> roots_after_first;
  };
  // In the first case the state's root is id3, but the walk takes the earlier entry to id2, finds
  // no replacement by r2 and appends id3. In the loop case key 0x01 is the first root again, so
  // the walk stops at a key already listed. The set_root steps are needed: without them the
  // current root would still be, or again be, the genesis author, and family_roots would return
  // before following any replacement.
  const Case cases[] = {
      {"two replacements of one root: the earlier wins",
       {{nullptr, replaced(Value(id2.bytes))}, {nullptr, replaced(Value(id3.bytes))}},
       {id2, id3}},
      {"a refused replacement is ignored",
       {{nullptr, replaced(Value(id2.bytes), true)}, {nullptr, replaced(Value(id3.bytes))}},
       {id3}},
      {"a chain of replacements",
       {{nullptr, replaced(Value(id2.bytes))}, {&r2, replaced(Value(id3.bytes))}},
       {id2, id3}},
      {"a loop ends the walk and the current root comes last",
       {{nullptr, replaced(Value(id2.bytes))},
        {&r2, replaced(Value(TestFamily::id(testfamily::key(0x01)).bytes))},
        {nullptr, set_root(id4)}},
       {id2, id4}},
      {"a key of 31 bytes ends the walk",
       {{nullptr, replaced(bytes(short_key))}, {nullptr, set_root(id4)}},
       {id4}},
      {"a replacement that is no byte string ends the walk",
       {{nullptr, replaced(Value("r2"))}, {nullptr, set_root(id4)}},
       {id4}},
  };
  for (const Case& c : cases) {
    // A new family for each case, because replacements left from an earlier case would change the
    // walk.
    LaxFamily lax;
    for (const Step& s : c.steps) {
      const Key& author = s.author ? *s.author : lax.f.root;
      lax.f.write(author, {s.item});
    }
    // The genesis author comes first in each case, so the table lists just the keys after it.
    std::vector<DeviceId> expected{lax.root};
    expected.insert(expected.end(), c.roots_after_first.begin(), c.roots_after_first.end());
    EXPECT_EQ(family_roots(lax.record()), expected) << c.name;
  }
}

}  // namespace
}  // namespace qor_net::family
