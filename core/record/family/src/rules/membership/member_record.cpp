// Readers of a device's member record and the certificate an entry carries.

#include <fmt/format.h>

#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/cert.hpp"

namespace qor_record::rules::membership {

namespace {

fold::Outcome refuse(std::string_view text) {
  return std::unexpected(fold::Refusal::invalid(text));
}

}  // namespace

// Takes the first array among the member's items as the permissions, wherever it stands. An array
// placed before it would be read instead. Items of it that are not text are skipped, and a member
// without a list gives an empty result.
std::vector<std::string> member_permissions(const qor_cbor::Value& member) {
  std::vector<std::string> out;
  const qor_cbor::Array* items = member.as_array();
  if (items == nullptr) return out;
  for (const qor_cbor::Value& item : *items) {
    const qor_cbor::Array* perms = item.as_array();
    if (perms == nullptr) continue;
    for (const qor_cbor::Value& p : *perms) {
      if (const std::string* t = p.as_text()) out.push_back(*t);
    }
    break;
  }
  return out;
}

// These two items are found by position: a 32-byte key at 0 and the platform code at 1.
std::optional<BoxAndPlatform> member_xkey_platform(const qor_cbor::Value& member) {
  const qor_cbor::Array* items = member.as_array();
  if (items == nullptr || items->size() < 2) return std::nullopt;
  auto box = (*items)[0].as_fixed<32>();
  auto platform = (*items)[1].as_uint();
  if (!box || !platform) return std::nullopt;
  return BoxAndPlatform{*box, *platform};
}

// The drive rules share this one key format; a change to it would hide slots written under the old
// one.
std::string drive_key(const ids::DriveId& drive, std::string_view field) {
  return fmt::format("drive/{}/{}", drive, field);
}

// A certificate that verifies is not enough: it must be signed by this entry's author and agree
// with the entry and the state. One that names role 2 is refused for an entry that sets role 1.
fold::Outcome check_cert(const fold::ApplyCx& cx, std::span<const std::uint8_t> bytes,
                         const CertFields& expected) {
  auto verified = cert::MemberCert::verify(bytes);
  if (!verified) return refuse(verified.error().message());
  if (verified->signer != cx.author())
    return refuse("certificate not signed by the entry's author");
  const cert::MemberCert& c = verified->cert;
  const bool same = c.family == cx.anchor().family && c.subject == expected.device &&
                    c.box == expected.box_key && c.role == expected.role &&
                    c.platform == expected.platform && c.person == expected.person &&
                    c.perms == expected.permissions;
  if (!same) return refuse("certificate fields do not match the entry");
  return {};
}

}  // namespace qor_record::rules::membership
