/*
 * Writes, signs and verifies member certificates, which are CBOR maps with integer keys carried
 * inside a signed envelope. Signing lays out the fields and lets the envelope sign and encode
 * them. Verifying goes the other way, through the outer map, the envelope, the body, its version
 * and its fields, with the signature last, and stops at the first failure. A verified certificate
 * comes back with the key that signed it; whether that key had the right to sign is decided by the
 * chain check.
 */
#include <array>

#include <fmt/format.h>

#include "qor/cbor/decode.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/record/formats/envelope.hpp"

namespace qor_record::cert {

using envelope::Envelope;
using envelope::EnvelopeError;
using qor_cbor::Map;
using qor_cbor::Value;

// The switch has no default, so a compiler that warns about unhandled enum values will point out a
// new kind. The return after it serves only values outside the enum.
std::string_view CertError::code() const {
  switch (kind_) {
    case Kind::not_deterministic: return "not_deterministic";
    case Kind::malformed: return "malformed";
    case Kind::unknown_critical_key: return "unknown_critical_key";
    case Kind::version: return "unknown_version";
    case Kind::bad_signature: return "bad_signature";
  }
  return "malformed";
}

// What number_ means depends on the kind: the offending key for an unknown critical key, the
// version found for a version error.
std::string CertError::message() const {
  switch (kind_) {
    case Kind::not_deterministic: return "member certificate not in deterministic CBOR";
    case Kind::malformed: return fmt::format("malformed member certificate: {}", what_);
    case Kind::unknown_critical_key:
      return fmt::format("member certificate has unknown critical key {}", number_);
    case Kind::version: return fmt::format("member certificate version {}", number_);
    case Kind::bad_signature: return "member certificate signature does not verify";
  }
  return "malformed member certificate";
}

// A key added here must also be added to kBodyKeys and read in verify. Only key 7 may be absent.
Map MemberCert::body() const {
  return Map{}
      .with(1, kCertVersion)
      .with(2, family.bytes)
      .with(3, subject.bytes)
      .with(4, box)
      .with(5, role)
      .with(6, platform)
      .with_opt(7, person ? std::optional(person->bytes) : std::nullopt)
      .with(8, issued.to_value())
      .with(9, Value(perms));
}

std::expected<std::vector<std::uint8_t>, crypto::SignError> MemberCert::sign(
    const crypto::Signer& signer) const {
  auto env = Envelope::sign(body(), crypto::Purpose::member_cert, signer);
  if (!env) return std::unexpected(env.error());
  return env->encode();
}

namespace {

// The keys verify tells the envelope it understands when it reads the body.
constexpr std::array<std::uint64_t, 9> kBodyKeys = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// An envelope or body failure in the words of a certificate. A CBOR failure
// of the outer bytes or of the body says the same: not deterministic.
CertError from_envelope_error(const EnvelopeError& e) {
  switch (e.kind()) {
    case EnvelopeError::Kind::cbor: return CertError::not_deterministic();
    case EnvelopeError::Kind::key_not_unsigned:
      return CertError::malformed("a key that is not a small unsigned integer");
    case EnvelopeError::Kind::unknown_critical_key: return CertError::unknown_critical_key(e.key());
    case EnvelopeError::Kind::malformed: break;
  }
  // Malformed envelopes arrive here through the break and keep the envelope's own description.
  return CertError::malformed(e.what());
}

// All or nothing: a missing value, a non-array or a single item that is not text gives none, so
// ["member", 5] is refused whole. An empty array is accepted as an empty list.
std::optional<std::vector<std::string>> texts(const Value* v) {
  const qor_cbor::Array* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const Value& item : *a) {
    const std::string* t = item.as_text();
    if (t == nullptr) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

}  // namespace

// Since the signature is checked last, a certificate with both a bad field and a bad signature is
// reported as malformed.
std::expected<VerifiedCert, CertError> MemberCert::verify(std::span<const std::uint8_t> bytes) {
  auto outer = qor_cbor::decode(bytes);
  if (!outer) return std::unexpected(CertError::not_deterministic());
  const Map* outer_map = outer->as_map();
  if (outer_map == nullptr) return std::unexpected(CertError::malformed("not a map"));
  auto env = Envelope::from_map(*outer_map);
  if (!env) return std::unexpected(from_envelope_error(env.error()));
  auto body = env->body_map(kBodyKeys);
  if (!body) return std::unexpected(from_envelope_error(body.error()));
  const Map& m = *body;

  // The version is read before the other fields, so a certificate of a
  // newer format is reported as such whatever its other fields hold.
  std::optional<std::uint64_t> v = m.get_uint(1);
  if (!v) return std::unexpected(CertError::malformed("body key 1 (v)"));
  if (*v != kCertVersion) return std::unexpected(CertError::version(*v));

  MemberCert c;
  // The person may be missing, but if key 7 is present it must hold exactly 16 bytes; a wrong
  // value is never treated as no person.
  if (const Value* person = m.get_u(7)) {
    auto p = person->as_fixed<16>();
    if (!p) return std::unexpected(CertError::malformed("body key 7 (person)"));
    c.person = PersonId{*p};
  }
  const Value* issued = m.get_u(8);
  std::optional<hlc::Hlc> h = issued ? hlc::Hlc::from_value(*issued) : std::nullopt;
  if (!h) return std::unexpected(CertError::malformed("body key 8 (issued)"));
  c.issued = *h;
  auto perms = texts(m.get_u(9));
  if (!perms) return std::unexpected(CertError::malformed("body key 9 (perms)"));
  c.perms = std::move(*perms);

  // Keys 7, 8 and 9 have been checked by now, so a body with a bad person and no family is
  // reported for key 7. Reordering these checks changes the error callers see.
  auto family = m.get_fixed<16>(2);
  if (!family) return std::unexpected(CertError::malformed("body key 2 (family)"));
  c.family = FamilyId{*family};
  auto subject = m.get_fixed<32>(3);
  if (!subject) return std::unexpected(CertError::malformed("body key 3 (subject)"));
  c.subject = DeviceId{*subject};
  auto box = m.get_fixed<32>(4);
  if (!box) return std::unexpected(CertError::malformed("body key 4 (box)"));
  c.box = *box;
  // Role and platform may be any unsigned integer here; check_chain later demands the Photo home
  // role of certificates whose subject signs another.
  auto role = m.get_uint(5);
  if (!role) return std::unexpected(CertError::malformed("body key 5 (role)"));
  c.role = *role;
  auto platform = m.get_uint(6);
  if (!platform) return std::unexpected(CertError::malformed("body key 6 (platform)"));
  c.platform = *platform;

  // Over the body bytes exactly as they stand in the envelope.
  if (!crypto::verify(env->signer, crypto::Purpose::member_cert, env->body, env->sig)) {
    return std::unexpected(CertError::bad_signature());
  }
  // The signature proves only that the holder of this key signed. check_chain compares the key
  // with the roots or with the next certificate's subject.
  return VerifiedCert{std::move(c), DeviceId{env->signer}};
}

}  // namespace qor_record::cert
