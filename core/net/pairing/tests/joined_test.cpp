// The joining device's side: a welcome from a real Photo home checked
// against the QR code and turned into the device's first record, and the
// hostile welcomes it must refuse.

#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/cert.hpp"
#include "support.hpp"

namespace qor_net::pairing {
namespace {

using testing::PairingFixture;
using testing::TestFamily;
using testing::welcome_of;

// Every test starts from a welcome that a real confirm on the Photo home's registry produced.
// Tests then copy it and change the copy, so a refusal comes from the change and not from a badly
// built welcome.
struct JoinedFixture : PairingFixture {
  msg::PairWelcome welcome;
  // Reads computer_keys from the base fixture, which is built before this member. It has to be the
  // same key that new_computer() shows, or the certificate in the welcome would be for another
  // device.
  const DeviceId me = computer_keys->device_id();

  void SetUp() override {
    const std::uint64_t id = open_code();
    auto shown = show(new_computer());
    // The viewer role chosen here is the one the first record must later report for this device.
    auto ok = confirm(ctx, id, as_role(Role::viewer));
    ASSERT_TRUE(ok) << ok.error().message();
    // Takes the welcome out of the decision channel, where confirm left it for the waiting
    // conversation. A failed assertion in SetUp keeps the test body from running on an empty
    // welcome.
    auto w = welcome_of(shown.rx);
    ASSERT_TRUE(w);
    welcome = *w;
  }

  std::expected<void, JoinError> check(const msg::PairWelcome& w) const {
    // ctx.family stands in the place of the family read from the QR code.
    return check_welcome(w, me, computer_keys->x25519_public(), ctx.family);
  }
  // The refusal's text after the FailedChecks prefix.
  std::string refusal(const msg::PairWelcome& w) const {
    auto r = check(w);
    // An accepted welcome gives a word that matches no expected refusal, so a case that wrongly
    // passes fails its comparison.
    if (r) return "accepted";
    EXPECT_EQ(r.error().kind(), JoinError::Kind::welcome_refused);
    return r.error().text();
  }
  Joined joined(msg::PairWelcome w) const {
    Joined j;
    j.welcome = std::move(w);
    j.home = TestFamily::id(f.home);
    return j;
  }
  // A certificate of this device, as `signer` would issue it.
  std::vector<std::uint8_t> cert_by(const qor_record::crypto::Signer& signer,
                                    const FamilyId& family) const {
    // The device, box key and family are free of the signer, so a test can make a certificate that
    // is well formed but signed by the wrong key or for the wrong family.
    qor_record::cert::MemberCert c{family,
                                   me,
                                   computer_keys->x25519_public(),
                                   testfamily::kViewer,
                                   testfamily::kComputerPlatform,
                                   std::nullopt,
                                   {f.clock->wall_ms(), 0},
                                   qor_record::body::member_permissions()};
    return *c.sign(signer);
  }
  // Each call gets its own empty MemoryStorage, so two records made in one test share nothing.
  std::expected<FamilyRecord, std::string> into_record(msg::PairWelcome w) const {
    return joined(std::move(w))
        .into_record(std::make_unique<qor_record::store::MemoryStorage>(), me, *f.clock);
  }
};

TEST_F(JoinedFixture, AWelcomeFromThePhotoHomeMakesTheFirstRecord) {
  ASSERT_TRUE(check(welcome)) << check(welcome).error().message();
  auto r = into_record(welcome);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->state().is_member(me));
  EXPECT_EQ(r->state().role(me), Role::viewer);
  EXPECT_EQ(r->identity().family, ctx.family);
  EXPECT_EQ(r->identity().genesis, f.genesis->hash());
  EXPECT_EQ(r->identity().me, me);
  EXPECT_EQ(r->state().family_name(), "The Family");
  // The record starts at the home's clock reading from the welcome.
  EXPECT_EQ(r->latest_hlc(), welcome.clock);
}

TEST_F(JoinedFixture, AGenesisOfAnotherFamilyIsRefused) {
  // Another root seed gives a family with another id and genesis. The test needs both: first its
  // genesis in the welcome, then its id as the one expected from the code.
  TestFamily other(testfamily::Options{.root_seed = 0x09});
  msg::PairWelcome w = welcome;
  w.genesis.assign(other.genesis->bytes().begin(), other.genesis->bytes().end());
  auto r = check(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the computer's answer did not pass the checks: the genesis entry does not belong to "
            "the family of the QR code");

  // The right genesis, but not the family of the QR code.
  auto wrong_qr =
      check_welcome(welcome, me, computer_keys->x25519_public(), other.genesis->family());
  ASSERT_FALSE(wrong_qr);
  EXPECT_EQ(wrong_qr.error().text(),
            "the genesis entry does not belong to the family of the QR code");
}

// Each case spoils a copy of the good welcome in one respect and names the text that check must
// give for it.
TEST_F(JoinedFixture, HostileWelcomesAreRefusedWithTheirReason) {
  TestFamily other(testfamily::Options{.root_seed = 0x09});
  const auto& joiner = computer_keys->signing_key();

  msg::PairWelcome not_entry = welcome;
  // Three bytes that are no entry at all. The wording of this refusal is left open below; the test
  // asks that both check and into_record turn it down.
  not_entry.genesis = {0x01, 0x02, 0x03};
  msg::PairWelcome member_entry = welcome;
  // The last entry is a genuine one of the right family, the one that adds this device, but it is
  // not a genesis.
  member_entry.genesis = welcome.entries.back();
  msg::PairWelcome junk_cert = welcome;
  junk_cert.member_cert = {0xa0};
  msg::PairWelcome others_cert = welcome;
  others_cert.member_cert = *record.read(
      [&](const FamilyRecord& r) { return family::member_cert(r, TestFamily::id(f.mirror)); });
  msg::PairWelcome other_family_cert = welcome;
  // The certificate names this device, but both its signer and its family belong to the other
  // home.
  other_family_cert.member_cert = cert_by(other.home, other.genesis->family());
  msg::PairWelcome no_chain = welcome;
  no_chain.chain.clear();
  msg::PairWelcome chain_of_17 = welcome;
  // Sixteen chain certificates and the member certificate make the 17 of the name. The copies are
  // all genuine, so the length is what must be refused.
  chain_of_17.chain.assign(16, welcome.chain.at(0));
  msg::PairWelcome junk_chain = welcome;
  junk_chain.chain = {{0x01, 0x02}};
  msg::PairWelcome self_signed = welcome;
  // The right family and device, signed with the device's own key. With the chain empty nothing
  // leads to the root.
  self_signed.member_cert = cert_by(joiner, ctx.family);
  self_signed.chain.clear();

  struct Case {
    const char* what;
    const msg::PairWelcome& w;
    std::string text;
  };
  // The junk certificate's text is asked of the verifier itself, so that case checks that the
  // verifier's message is passed on, not how it is worded.
  const Case cases[] = {
      {"member entry as genesis", member_entry,
       "the genesis entry does not belong to the family of the QR code"},
      {"junk certificate", junk_cert,
       qor_record::cert::MemberCert::verify(junk_cert.member_cert).error().message()},
      {"another device's certificate", others_cert, "the certificate is not this device's"},
      {"another family's certificate", other_family_cert, "wrong_family"},
      {"no chain", no_chain, "not_signed_by_root"},
      {"a chain of 17", chain_of_17, "chain_too_long"},
      {"junk in the chain", junk_chain, "bad_certificate"},
      {"signed by itself", self_signed, "not_signed_by_root"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.w), c.text) << c.what;
  EXPECT_NE(refusal(not_entry), "accepted");
  EXPECT_FALSE(into_record(not_entry));
}

TEST_F(JoinedFixture, TheHomesAddressesComeFirstThenTheQrCodesOthers) {
  msg::PairWelcome w = welcome;
  // Of these five, the loopback address, the text that does not parse and the one with port 0 are
  // dropped. That leaves .7 and .8 in the home's order; of the code's three, .8 and .7 are
  // repeats, so just .9:47802 is added at the end.
  w.addresses = {"198.51.100.7:47801", "127.0.0.1:47801", "not an address", "198.51.100.8:47801",
                 "198.51.100.9:0"};
  const std::vector<SocketAddr> qr = {SocketAddr::v4({198, 51, 100, 8}, 47801),
                                      SocketAddr::v4({198, 51, 100, 9}, 47802),
                                      SocketAddr::v4({198, 51, 100, 7}, 47801)};
  EXPECT_EQ(welcome_addrs(w, qr), (std::vector<SocketAddr>{
                                      SocketAddr::v4({198, 51, 100, 7}, 47801),
                                      SocketAddr::v4({198, 51, 100, 8}, 47801),
                                      SocketAddr::v4({198, 51, 100, 9}, 47802),
                                  }));
}

TEST_F(JoinedFixture, AClockFarAheadIsNotTaken) {
  const std::uint64_t now = f.clock->wall_ms();
  msg::PairWelcome ahead = welcome;
  // The limit is one day, 86,400,000 ms, and it is inclusive: one millisecond more is not taken,
  // the exact day below is. A clock too far ahead does not fail the join, the record just keeps an
  // earlier time.
  ahead.clock = {now + 86'400'001, 0};
  auto far = into_record(ahead);
  ASSERT_TRUE(far) << far.error();
  EXPECT_LT(far->latest_hlc().wall_ms, now + 86'400'000);

  msg::PairWelcome near = welcome;
  near.clock = {now + 86'400'000, 0};
  auto taken = into_record(near);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->latest_hlc(), near.clock);
}

TEST_F(JoinedFixture, EntriesThatDoNotAddThisDeviceAreNoRecord) {
  msg::PairWelcome w = welcome;
  // The last entry is the one that makes this device a member. The rest is still a valid family
  // record, so the refusal must come from the membership test.
  w.entries.pop_back();
  auto r = into_record(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the entries do not make this device a member");
}

TEST_F(JoinedFixture, JunkAndRepeatedEntriesAreLeftOut) {
  msg::PairWelcome w = welcome;
  std::vector<std::vector<std::uint8_t>> junk;
  for (int i = 0; i < 10'000; ++i) {
    // The cast wraps at 256, so the 10,000 junk entries hold 256 different byte strings and are
    // mostly repeats of each other.
    junk.push_back({0xa1, 0x00, static_cast<std::uint8_t>(i)});
  }
  // Junk goes in front, so the genuine entries are reached only if reading goes on past every bad
  // one.
  w.entries.insert(w.entries.begin(), junk.begin(), junk.end());
  // Repeats, out of order, and a recovery list holding membership entries.
  w.entries.insert(w.entries.end(), welcome.entries.rbegin(), welcome.entries.rend());
  w.recovery_key_entries = {welcome.entries.front()};
  auto r = into_record(w);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->state().is_member(me));
}

}  // namespace
}  // namespace qor_net::pairing
