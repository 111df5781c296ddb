// Member certificates and chains of them.

#include <gtest/gtest.h>

#include <map>

#include "../support/signed_entries.hpp"
#include "qor/cbor/decode.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/envelope.hpp"

namespace qor_record::cert {
namespace {

using envelope::Envelope;
using qor_cbor::Map;
using qor_cbor::Value;
using testing::encode;
using testing::TestSigner;

// Issue and removal times below are this wall time plus small offsets. The second number of a
// clock value is a counter that breaks ties, so {kT + 10, 1} is later than {kT + 10, 0}.
constexpr std::uint64_t kT = testing::kWall;
using Chain = std::vector<std::vector<std::uint8_t>>;

// Fills in a well-formed, unsigned certificate with no person, so a test needs to change only the
// field it is about. The chain tests treat role 1 as a Photo home and role 2 as a Mirror; the
// phone gets role 4.
MemberCert cert_for(const TestSigner& subject, std::uint64_t role, hlc::Hlc issued) {
  MemberCert c;
  c.family = testing::test_family();
  c.subject = subject.id();
  c.box.fill(0x33);
  c.role = role;
  c.platform = 1;
  c.issued = issued;
  c.perms = {"member"};
  return c;
}

std::vector<std::uint8_t> signed_cert(const MemberCert& c, const TestSigner& signer) {
  auto bytes = c.sign(signer);
  // EXPECT rather than ASSERT, because the ASSERT macros of gtest work only in functions that
  // return void.
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

// An envelope over any body bytes, signed as a certificate.
std::vector<std::uint8_t> envelope_over(std::vector<std::uint8_t> body, const TestSigner& signer) {
  // Goes around MemberCert::sign, so that a malformed body can still carry a correct signature. A
  // refusal then comes from reading the body and not from the signature.
  Envelope env;
  env.body = std::move(body);
  env.signer = signer.id().bytes;
  env.sig = *signer.sign(crypto::Purpose::member_cert, env.body);
  return env.encode();
}

// The tests rely on these four having different ids. In the chains, root is the trusted key, home
// signs for the phone, and other is a signer that no chain vouches for.
class CertTest : public ::testing::Test {
 protected:
  TestSigner root{0x50};
  TestSigner home{0x51};
  TestSigner phone{0x52};
  TestSigner other{0x53};
};

TEST_F(CertTest, SignsAndVerifies) {
  MemberCert c = cert_for(phone, 4, {kT, 2});
  // The optional person is set so that the round trip covers it as well.
  c.person = ids::PersonId{};
  c.person->bytes.fill(0x44);
  auto v = MemberCert::verify(signed_cert(c, home));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->cert, c);
  // The signer is not a field of the certificate; it comes from the envelope around it.
  EXPECT_EQ(v->signer, home.id());

  MemberCert no_person = cert_for(phone, 4, {kT, 2});
  EXPECT_FALSE(no_person.body().get_u(7));
  // These 12 characters fix the start of the encoded map: key 1 holds version 1, and key 2, the
  // family, is a byte string.
  EXPECT_EQ(qor_cbor::diagnostic(Value(no_person.body())).substr(0, 12), "{1: 1, 2: h'");
}

// Messages are compared word for word, so new wording, or another order of checks where two things
// are wrong, makes this test fail.
TEST_F(CertTest, RefusesBadCertificatesWithTheirTexts) {
  const Map good = cert_for(phone, 4, {kT, 0}).body();
  const auto body_with = [&](std::uint64_t k, Value v) {
    // with leaves the good map as it was and returns a changed copy, so the cases do not affect
    // each other.
    return encode(good.with(k, std::move(v)));
  };
  const auto body_without = [&](std::uint64_t k) {
    // remove works in place, hence the copy.
    Map m = good;
    m.remove(k);
    return encode(m);
  };
  // The signature is left at its default. The cases built on this map expect their shape error all
  // the same, so shape must be checked before the signature. The last case changes nothing and
  // therefore gets as far as the signature.
  const Map good_env = Envelope{encode(good), home.id().bytes, {}}.to_map();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // Some rows also fix the order of checks. The version 2 body has text under key 2, yet the
  // version is what gets reported, so it is looked at before the other fields. The counter
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold. The byte 0x80 is an empty
  // CBOR array: readable CBOR, but not a map, tried once as the body and once as the whole
  // certificate.
  const std::vector<Case> cases = {
      {"key 10 in the body", envelope_over(body_with(10, 0u), home),
       "member certificate has unknown critical key 10"},
      {"version 2 with wrong fields", envelope_over(encode(Map{}.with(1, 2u).with(2, "x")), home),
       "member certificate version 2"},
      {"version as text", envelope_over(body_with(1, "1"), home),
       "malformed member certificate: body key 1 (v)"},
      {"counter of 33 bits",
       envelope_over(body_with(8, Value::array({Value(kT), Value(4294967296u)})), home),
       "malformed member certificate: body key 8 (issued)"},
      {"issued missing", envelope_over(body_without(8), home),
       "malformed member certificate: body key 8 (issued)"},
      {"perms with a number",
       envelope_over(body_with(9, Value::array({Value("member"), Value(1u)})), home),
       "malformed member certificate: body key 9 (perms)"},
      {"person of 15 bytes", envelope_over(body_with(7, std::array<std::uint8_t, 15>{}), home),
       "malformed member certificate: body key 7 (person)"},
      {"family of 32 bytes", envelope_over(body_with(2, std::array<std::uint8_t, 32>{}), home),
       "malformed member certificate: body key 2 (family)"},
      {"subject missing", envelope_over(body_without(3), home),
       "malformed member certificate: body key 3 (subject)"},
      {"box of 16 bytes", envelope_over(body_with(4, std::array<std::uint8_t, 16>{}), home),
       "malformed member certificate: body key 4 (box)"},
      {"role negative", envelope_over(body_with(5, -1), home),
       "malformed member certificate: body key 5 (role)"},
      {"platform as text", envelope_over(body_with(6, "mac"), home),
       "malformed member certificate: body key 6 (platform)"},
      // Key 7 is read before key 2.
      {"person and family wrong", envelope_over(encode(good.with(7, 1u).with(2, 1u)), home),
       "malformed member certificate: body key 7 (person)"},
      {"text key in the body", envelope_over(encode(good.with("x", 1u)), home),
       "malformed member certificate: a key that is not a small unsigned integer"},
      {"body is an array", envelope_over({0x80}, home),
       "malformed member certificate: the body is not a map"},
      {"not a map", {0x80}, "malformed member certificate: not a map"},
      {"envelope key 4", encode(good_env.with(4, 0u)),
       "member certificate has unknown critical key 4"},
      {"envelope text key", encode(good_env.with("k", 0u)),
       "malformed member certificate: a key that is not a small unsigned integer"},
      {"body as text", encode(good_env.with(1, "body")),
       "malformed member certificate: key 1 (body)"},
      {"signer of 31 bytes", encode(good_env.with(2, std::array<std::uint8_t, 31>{})),
       "malformed member certificate: key 2 (signer)"},
      {"sig of 63 bytes", encode(good_env.with(3, std::array<std::uint8_t, 63>{})),
       "malformed member certificate: key 3 (sig)"},
      {"zero signature", encode(good_env), "member certificate signature does not verify"},
  };
  for (const Case& c : cases) {
    // Puts the name of the case into any failure message, since all cases share the same lines.
    SCOPED_TRACE(c.name);
    auto v = MemberCert::verify(c.bytes);
    // Must be an ASSERT: error() may not be read when verify has returned a certificate.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
  }
}

// Key 10 is refused as critical in the test above, while key 40 is accepted both in the body and
// in the envelope.
TEST_F(CertTest, IgnoresKeysFrom32Up) {
  Map body = cert_for(phone, 4, {kT, 0}).body().with(40, "later");
  auto v = MemberCert::verify(envelope_over(encode(body), home));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Equal to a certificate made without the extra key, so the key leaves no trace in the parsed
  // fields.
  EXPECT_EQ(v->cert, cert_for(phone, 4, {kT, 0}));
  auto bytes = envelope_over(encode(cert_for(phone, 4, {kT, 0}).body()), home);
  auto decoded = qor_cbor::decode(bytes);
  // Key 40 is added to the envelope after signing. The signature still verifies because it covers
  // only the body.
  EXPECT_TRUE(MemberCert::verify(encode(decoded->as_map()->with(40, 1u))).has_value());
}

TEST_F(CertTest, RefusesLongerIntegersThanNeededWhateverTheSignature) {
  // The role 4 written as 0x18 0x04 in the body; correctly signed.
  std::vector<std::uint8_t> body = encode(cert_for(phone, 4, {kT, 0}).body());
  // Finds key 5 (the role) followed by its value 4. Inserting 0x18 between them turns 05 04 into
  // 05 18 04, which is still the value 4 but in a form one byte longer than needed.
  const auto role_at =
      std::ranges::search(body, std::vector<std::uint8_t>{0x05, 0x04}).begin() - body.begin();
  body.insert(body.begin() + role_at + 1, 0x18);
  // The signature is made over the altered body and is therefore correct, which leaves the
  // encoding as the only ground for refusal.
  auto v = MemberCert::verify(envelope_over(body, home));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), CertError::Kind::not_deterministic);
  EXPECT_EQ(v.error().message(), "member certificate not in deterministic CBOR");

  // The same in the envelope: key 2's length written in two bytes.
  std::vector<std::uint8_t> outer = signed_cert(cert_for(phone, 4, {kT, 0}), home);
  // 02 58 20 is key 2 followed by a byte string whose length, 0x20 or 32, takes one byte.
  const auto signer_at =
      std::ranges::search(outer, std::vector<std::uint8_t>{0x02, 0x58, 0x20}).begin() -
      outer.begin();
  // 0x59 announces a two-byte length, so 58 20 becomes 59 00 20. The length is still 32, and the
  // body and its signature are unchanged.
  outer[signer_at + 1] = 0x59;
  outer.insert(outer.begin() + signer_at + 2, 0x00);
  EXPECT_EQ(MemberCert::verify(outer).error().kind(), CertError::Kind::not_deterministic);
}

TEST_F(CertTest, SignatureCoversTheBodyUnderItsPurpose) {
  std::vector<std::uint8_t> body = encode(cert_for(phone, 4, {kT, 0}).body());
  // The right key signs the right bytes, but for log entries. This must fail, or a signature given
  // for one purpose could be used for another.
  Envelope env{body, home.id().bytes, *home.sign(crypto::Purpose::log_entry, body)};
  EXPECT_EQ(MemberCert::verify(env.encode()).error().kind(), CertError::Kind::bad_signature);
  // Only the purpose differs from the attempt above, so the pass shows that the purpose alone
  // caused the refusal.
  env.sig = *home.sign(crypto::Purpose::member_cert, body);
  EXPECT_TRUE(MemberCert::verify(env.encode()).has_value());
  // The signature by home stays in place under another signer's id, so it is checked against the
  // wrong key.
  env.signer = other.id().bytes;
  EXPECT_EQ(MemberCert::verify(env.encode()).error().kind(), CertError::Kind::bad_signature);
}

// ---- chains ----

class FakeRecord : public CertRecord {
 public:
  // Tests fill these maps directly. A device that is not in them yields nullopt, meaning the
  // record says nothing about it.
  std::map<ids::DeviceId, Removal> removals;
  std::map<ids::DeviceId, Role> roles;
  std::optional<Removal> removal(const ids::DeviceId& d) const override {
    auto it = removals.find(d);
    return it == removals.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<Role> role(const ids::DeviceId& d) const override {
    auto it = roles.find(d);
    return it == roles.end() ? std::nullopt : std::optional(it->second);
  }
};

// Adds ready-made chains and a context to the four signers. A chain starts with the device in
// question; each certificate is signed by the subject of the next one, and the last by a root key.
class ChainTest : public CertTest {
 protected:
  // Trusts root alone and has no record attached, so removals and role changes play no part until
  // a test sets one.
  ChainContext cx() const { return ChainContext{{root.id()}, testing::test_family(), nullptr}; }
  // The phone certified by the Photo home at kT+10, the Photo home by the
  // root at kT.
  std::vector<std::vector<std::uint8_t>> two() const {
    // The gap of 10 between the two issue times leaves room for events in the record that fall
    // between them.
    return {signed_cert(cert_for(phone, 4, {kT + 10, 0}), home),
            signed_cert(cert_for(home, 1, {kT, 0}), root)};
  }
  // Expects check_chain to refuse and returns the kind of refusal, for tests that do not look at
  // the index.
  ChainError::Kind refusal(const std::vector<std::vector<std::uint8_t>>& chain,
                           const ChainContext& c) const {
    auto r = check_chain(chain, c);
    EXPECT_FALSE(r.has_value());
    // There is no error to read when the chain was accepted. No caller expects empty_chain, so its
    // own comparison fails too.
    return r ? ChainError::Kind::empty_chain : r.error().kind();
  }
};

TEST_F(ChainTest, AcceptsChainsEndingAtARootKey) {
  // A single certificate is enough when a root key signed it. The root has no certificate of its
  // own in the chain.
  auto one = check_chain(Chain{signed_cert(cert_for(home, 1, {kT, 0}), root)}, cx());
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->size(), 1u);

  auto chain = check_chain(two(), cx());
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  // The results come back in the order of the input, device first.
  EXPECT_EQ((*chain)[0].cert.subject, phone.id());
  EXPECT_EQ((*chain)[0].signer, home.id());
  EXPECT_EQ((*chain)[1].signer, root.id());

  // Issued at the same clock value as the signer's own certificate.
  auto same = check_chain(Chain{signed_cert(cert_for(phone, 4, {kT, 0}), home),
                                signed_cert(cert_for(home, 1, {kT, 0}), root)},
                          cx());
  // Equal times pass, so only a signer certified strictly later is refused. The "signer certified
  // later" case below tests the other side, one counter step further.
  EXPECT_TRUE(same.has_value());
}

// Each row gives the kind, the index of the certificate at fault and the code text.
TEST_F(ChainTest, RefusesBadChainsAtTheRightIndex) {
  const auto phone_by_home = signed_cert(cert_for(phone, 4, {kT + 10, 0}), home);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> chain;
    ChainError::Kind kind;
    std::size_t index;
    std::string code;
  };
  MemberCert other_family = cert_for(home, 1, {kT, 0});
  // Flipping one bit is sure to give a different family, whatever the test family is.
  other_family.family.bytes[0] ^= 1;
  // The index names the certificate whose check fails, which need not be the one with the odd
  // field. A Mirror as signer has role 2 in certificate 1, but the refusal is for certificate 0,
  // which it signed. With the subject twice, the second appearance is at fault, hence 1. In the
  // last row the signer's own certificate is from {kT + 10, 1}, one counter step after the {kT +
  // 10, 0} of the one it signed.
  const std::vector<Case> cases = {
      {"empty", {}, ChainError::Kind::empty_chain, 0, "empty_chain"},
      {"signer is a Mirror",
       {phone_by_home, signed_cert(cert_for(home, 2, {kT, 0}), root)},
       ChainError::Kind::signer_not_photo_home,
       0,
       "signer_not_photo_home"},
      {"bad second certificate",
       {phone_by_home, {0x80}},
       ChainError::Kind::bad_certificate,
       1,
       "bad_certificate"},
      {"other family",
       {phone_by_home, signed_cert(other_family, root)},
       ChainError::Kind::wrong_family,
       1,
       "wrong_family"},
      {"root key as subject",
       {signed_cert(cert_for(root, 1, {kT, 0}), root)},
       ChainError::Kind::device_twice,
       0,
       "device_twice"},
      {"subject twice",
       {signed_cert(cert_for(home, 1, {kT, 0}), home),
        signed_cert(cert_for(home, 1, {kT, 0}), root)},
       ChainError::Kind::device_twice,
       1,
       "device_twice"},
      {"not ending at a root",
       {phone_by_home, signed_cert(cert_for(home, 1, {kT, 0}), other)},
       ChainError::Kind::not_signed_by_root,
       0,
       "not_signed_by_root"},
      {"signed by someone else",
       {signed_cert(cert_for(phone, 4, {kT, 0}), other),
        signed_cert(cert_for(home, 1, {kT, 0}), root)},
       ChainError::Kind::signer_mismatch,
       0,
       "signer_mismatch"},
      {"signer certified later",
       {phone_by_home, signed_cert(cert_for(home, 1, {kT + 10, 1}), root)},
       ChainError::Kind::issued_order,
       0,
       "issued_order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_chain(c.chain, cx());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().code(), c.code);
    // The index is not compared for these two kinds, so the 0 in their rows has no effect.
    if (c.kind != ChainError::Kind::empty_chain && c.kind != ChainError::Kind::not_signed_by_root) {
      EXPECT_EQ(r.error().index(), c.index);
    }
  }
}

TEST_F(ChainTest, RefusesSeventeenCertificatesBeforeReadingAny) {
  // Unreadable bytes: had any been verified, the refusal would be bad_certificate.
  std::vector<std::vector<std::uint8_t>> chain(17, std::vector<std::uint8_t>{0xFF});
  auto r = check_chain(chain, cx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ChainError::Kind::chain_too_long);
  // For this kind the index holds the length of the chain; positions would end at 16.
  EXPECT_EQ(r.error().index(), 17u);
  EXPECT_EQ(r.error().message(), "the certificate chain holds 17 certificates, more than 16");
}

TEST_F(ChainTest, ChecksRemovalsAndRolesInTheRecord) {
  FakeRecord record;
  ChainContext c = cx();
  // The context holds a pointer, so each change to the record below is seen by the next check
  // without a new context.
  c.record = &record;
  // An empty record must not change the outcome.
  EXPECT_TRUE(check_chain(two(), c).has_value());

  // A removal is a reason and a time. The phone was removed at kT + 20, after its certificate was
  // issued at kT + 10, and is still refused, because it is the device the chain speaks for.
  record.removals[phone.id()] = {2, {kT + 20, 0}};
  EXPECT_EQ(refusal(two(), c), ChainError::Kind::member_removed);
  // Cleared so that the next refusal can come only from the removal of home.
  record.removals.clear();

  // Lost or stolen: nothing it signed counts, whenever it was signed.
  record.removals[home.id()] = {2, {kT + 50, 0}};
  EXPECT_EQ(refusal(two(), c), ChainError::Kind::signer_removed);
  // Sold or replaced, or left: what it signed before the removal counts.
  for (std::uint64_t reason : {1u, 4u}) {
    SCOPED_TRACE(reason);
    // One counter step after the phone's certificate was issued, so that certificate still counts.
    record.removals[home.id()] = {reason, {kT + 10, 1}};
    EXPECT_TRUE(check_chain(two(), c).has_value());
    // With equal times the certificate no longer counts: it has to be issued strictly before the
    // removal.
    record.removals[home.id()] = {reason, {kT + 10, 0}};  // removed at the issue time
    EXPECT_EQ(refusal(two(), c), ChainError::Kind::signer_removed);
  }
  record.removals.clear();

  // Made a Mirror before it signed.
  record.roles[home.id()] = {2, {kT + 10, 0}};
  EXPECT_EQ(refusal(two(), c), ChainError::Kind::signer_not_photo_home_in_record);
  // Made a Mirror after it signed, or still a Photo home.
  record.roles[home.id()] = {2, {kT + 10, 1}};
  EXPECT_TRUE(check_chain(two(), c).has_value());
  // This entry is from before the signing, but it names role 1, so the signer is still a Photo
  // home.
  record.roles[home.id()] = {1, {kT + 5, 0}};
  EXPECT_TRUE(check_chain(two(), c).has_value());
}

}  // namespace
}  // namespace qor_record::cert
