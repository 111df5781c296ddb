// Checking a chain of member certificates from a device up to a root key.

#include <algorithm>

#include <fmt/format.h>

#include "qor/record/formats/cert.hpp"

namespace qor_record::cert {

std::string_view ChainError::code() const {
  switch (kind_) {
    case Kind::empty_chain: return "empty_chain";
    case Kind::chain_too_long: return "chain_too_long";
    case Kind::bad_certificate: return "bad_certificate";
    case Kind::wrong_family: return "wrong_family";
    case Kind::device_twice: return "device_twice";
    case Kind::not_signed_by_root: return "not_signed_by_root";
    case Kind::signer_mismatch: return "signer_mismatch";
    case Kind::signer_not_photo_home: return "signer_not_photo_home";
    case Kind::issued_order: return "issued_order";
    case Kind::member_removed: return "member_removed";
    case Kind::signer_removed: return "signer_removed";
    case Kind::signer_not_photo_home_in_record: return "signer_not_photo_home_in_record";
  }
  return "bad_certificate";
}

// Certificate numbers in these texts count from 0, as in the input, and where a signer is at fault
// they name the certificate it signed, not its own.
std::string ChainError::message() const {
  switch (kind_) {
    case Kind::empty_chain: return "the certificate chain holds no certificate";
    case Kind::chain_too_long:
      return fmt::format("the certificate chain holds {} certificates, more than {}", number_,
                         kMaxChain);
    case Kind::bad_certificate:
      return fmt::format("certificate {}: {}", number_, cert_error_ ? cert_error_->message() : "");
    case Kind::wrong_family: return fmt::format("certificate {} names another family", number_);
    case Kind::device_twice:
      return fmt::format("certificate {} names a device the chain already holds", number_);
    case Kind::not_signed_by_root: return "the last certificate is not signed by a root key";
    case Kind::signer_mismatch:
      return fmt::format("certificate {} is not signed by the subject of the next certificate",
                         number_);
    case Kind::signer_not_photo_home:
      return fmt::format("the signer of certificate {} is not certified as a Photo home", number_);
    case Kind::issued_order:
      return fmt::format("the signer of certificate {} was certified after it", number_);
    case Kind::member_removed: return "the device was removed from the family";
    case Kind::signer_removed:
      return fmt::format("the signer of certificate {} was removed from the family", number_);
    case Kind::signer_not_photo_home_in_record:
      return fmt::format("the record gave the signer of certificate {} another role", number_);
  }
  return "certificate chain refused";
}

namespace {

bool contains(const std::vector<DeviceId>& keys, const DeviceId& k) {
  return std::ranges::find(keys, k) != keys.end();
}

}  // namespace

// The chain starts at the device and ends next to the root. With three certificates, number 0 is
// signed by the subject of 1, number 1 by the subject of 2, and number 2 by a root key. Each
// certificate is verified alone first, then the links between neighbours, then the signers against
// the record if there is one. The result keeps the input order.
std::expected<std::vector<VerifiedCert>, ChainError> check_chain(
    std::span<const std::vector<std::uint8_t>> certs, const ChainContext& cx) {
  if (certs.empty()) return std::unexpected(ChainError::empty_chain());
  // Before any signature is checked, so a long chain costs nothing.
  if (certs.size() > kMaxChain) return std::unexpected(ChainError::chain_too_long(certs.size()));

  std::vector<VerifiedCert> chain;
  chain.reserve(certs.size());
  for (std::size_t i = 0; i < certs.size(); ++i) {
    auto v = MemberCert::verify(certs[i]);
    if (!v) return std::unexpected(ChainError::bad_certificate(i, v.error()));
    if (v->cert.family != cx.family)
      return std::unexpected(ChainError::at(ChainError::Kind::wrong_family, i));
    const DeviceId& subject = v->cert.subject;
    const bool seen = std::ranges::any_of(
        chain, [&](const VerifiedCert& c) { return c.cert.subject == subject; });
    // A root key counts as already held, so it cannot be the subject of a certificate. Distinct
    // subjects also keep the chain from looping back on itself.
    if (contains(cx.roots, subject) || seen) {
      return std::unexpected(ChainError::at(ChainError::Kind::device_twice, i));
    }
    chain.push_back(*std::move(v));
  }

  // The chain is not empty here, since an empty input was refused above. Any one of the roots will
  // do.
  if (!contains(cx.roots, chain.back().signer))
    return std::unexpected(ChainError::not_signed_by_root());

  // Runs over neighbouring pairs, so a single certificate passes straight through: its signer is
  // the root just checked.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const MemberCert& next = chain[i + 1].cert;
    if (chain[i].signer != next.subject) {
      return std::unexpected(ChainError::at(ChainError::Kind::signer_mismatch, i));
    }
    // Only subjects that sign another certificate need this role; the first certificate's own role
    // is not restricted.
    if (next.role != kRolePhotoHome) {
      return std::unexpected(ChainError::at(ChainError::Kind::signer_not_photo_home, i));
    }
    // Equal times pass: a signer certified at 10 may issue at 10, but not at 9.
    if (next.issued > chain[i].cert.issued) {
      return std::unexpected(ChainError::at(ChainError::Kind::issued_order, i));
    }
  }

  // Without a record the certificates alone decide, and removals or later role changes go
  // unnoticed.
  if (cx.record != nullptr) {
    const CertRecord& record = *cx.record;
    // For the device itself any removal refuses the chain, whatever its reason or time; the
    // exceptions below are for signers only.
    if (record.removal(chain.front().cert.subject))
      return std::unexpected(ChainError::member_removed());
    // The last certificate's signer is a root key, which the record never
    // removes; every other signer is looked up.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      const DeviceId& signer = chain[i].signer;
      const hlc::Hlc& issued = chain[i].cert.issued;
      // For example, if a signer left at 50, what it issued at 49 stands and what it issued at 50
      // is refused. For any other reason the time does not matter.
      if (auto removal = record.removal(signer)) {
        // A device that was sold, replaced or left signed honestly until
        // then; one lost or stolen may have signed anything.
        const bool spared =
            (removal->reason == kReasonSoldOrReplaced || removal->reason == kReasonLeft) &&
            issued < removal->at;
        if (!spared) return std::unexpected(ChainError::at(ChainError::Kind::signer_removed, i));
        continue;
      }
      // A role change counts from its own time on: another role given at 30 refuses a certificate
      // issued at 30 but not one issued at 29. A signer with no recorded role keeps the one its
      // certificate gave it.
      if (auto role = record.role(signer);
          role && role->code != kRolePhotoHome && role->at <= issued) {
        return std::unexpected(
            ChainError::at(ChainError::Kind::signer_not_photo_home_in_record, i));
      }
    }
  }
  return chain;
}

}  // namespace qor_record::cert
