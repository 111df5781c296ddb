#pragma once
// Member certificates: a signed statement that a device belongs to the
// family with a role. A certificate is signed by a family root key or by a
// Photo home that holds a certificate itself, so a device proves its
// membership to a peer without the whole record by showing a chain of
// certificates that ends at a root key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/hlc.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::cert {

using ids::DeviceId;
using ids::FamilyId;
using ids::PersonId;

inline constexpr std::uint64_t kCertVersion = 1;
inline constexpr std::size_t kMaxChain = 16;
inline constexpr std::uint64_t kRolePhotoHome = 1;
inline constexpr std::uint64_t kReasonSoldOrReplaced = 1;
inline constexpr std::uint64_t kReasonLeft = 4;

class CertError {
 public:
  enum class Kind { not_deterministic, malformed, unknown_critical_key, version, bad_signature };

  static CertError not_deterministic() { return CertError(Kind::not_deterministic, {}, 0); }
  static CertError malformed(std::string_view what) { return CertError(Kind::malformed, what, 0); }
  static CertError unknown_critical_key(std::uint64_t key) {
    return CertError(Kind::unknown_critical_key, {}, key);
  }
  static CertError version(std::uint64_t v) { return CertError(Kind::version, {}, v); }
  static CertError bad_signature() { return CertError(Kind::bad_signature, {}, 0); }

  Kind kind() const { return kind_; }
  // The static text of a malformed certificate, such as "body key 8 (issued)".
  std::string_view what() const { return what_; }
  // The unknown key, or the version found.
  std::uint64_t number() const { return number_; }
  std::string_view code() const;
  std::string message() const;

  friend bool operator==(const CertError&, const CertError&) = default;

 private:
  CertError(Kind k, std::string_view what, std::uint64_t n) : kind_(k), what_(what), number_(n) {}
  Kind kind_;
  std::string_view what_;  // always a static text
  std::uint64_t number_;
};

struct VerifiedCert;

struct MemberCert {
  FamilyId family{};
  DeviceId subject{};
  std::array<std::uint8_t, 32> box{};  // the subject's X25519 public key
  std::uint64_t role = 0;
  std::uint64_t platform = 0;
  std::optional<PersonId> person;
  hlc::Hlc issued;
  std::vector<std::string> perms;

  friend bool operator==(const MemberCert&, const MemberCert&) = default;

  // {1: 1, 2: family, 3: subject, 4: box, 5: role, 6: platform,
  //  7: person when there is one, 8: issued, 9: perms}
  qor_cbor::Map body() const;
  // The encoded envelope, signed under "member-cert".
  std::expected<std::vector<std::uint8_t>, crypto::SignError> sign(
      const crypto::Signer& signer) const;
  // Reads and checks one certificate, its signature included. Whether the
  // signer may sign certificates is the chain's and the record's question.
  static std::expected<VerifiedCert, CertError> verify(std::span<const std::uint8_t> bytes);
};

struct VerifiedCert {
  MemberCert cert;
  DeviceId signer{};  // the envelope's public key
};

// What the chain check reads of the family record's state: a device's
// removal and its role, each with the clock value of the entry that set it.
class CertRecord {
 public:
  struct Removal {
    std::uint64_t reason = 0;
    hlc::Hlc at;
  };
  struct Role {
    std::uint64_t code = 0;
    hlc::Hlc at;
  };

  virtual ~CertRecord() = default;
  virtual std::optional<Removal> removal(const DeviceId& device) const = 0;
  virtual std::optional<Role> role(const DeviceId& device) const = 0;
};

struct ChainContext {
  std::vector<DeviceId> roots;  // the keys that may end a chain
  FamilyId family{};
  const CertRecord* record = nullptr;  // checked against only when given
};

class ChainError {
 public:
  enum class Kind {
    empty_chain,
    chain_too_long,
    bad_certificate,
    wrong_family,
    device_twice,
    not_signed_by_root,
    signer_mismatch,
    signer_not_photo_home,
    issued_order,
    member_removed,
    signer_removed,
    signer_not_photo_home_in_record,
  };

  static ChainError empty_chain() { return ChainError(Kind::empty_chain, 0); }
  static ChainError chain_too_long(std::size_t count) {
    return ChainError(Kind::chain_too_long, count);
  }
  static ChainError bad_certificate(std::size_t index, CertError e) {
    ChainError c(Kind::bad_certificate, index);
    c.cert_error_ = std::move(e);
    return c;
  }
  static ChainError not_signed_by_root() { return ChainError(Kind::not_signed_by_root, 0); }
  static ChainError member_removed() { return ChainError(Kind::member_removed, 0); }
  // The other kinds carry the index of the certificate concerned.
  static ChainError at(Kind k, std::size_t index) { return ChainError(k, index); }

  Kind kind() const { return kind_; }
  // The certificate's index (0: the subject's own), or the chain's length
  // for chain_too_long.
  std::size_t index() const { return number_; }
  const std::optional<CertError>& cert_error() const { return cert_error_; }
  std::string_view code() const;
  std::string message() const;

 private:
  ChainError(Kind k, std::size_t n) : kind_(k), number_(n) {}
  Kind kind_;
  std::size_t number_;
  std::optional<CertError> cert_error_;
};

// `certs`: the subject's own certificate first, each next one the
// certificate of the signer of the one before. A chain longer than 16 is
// refused before any certificate is read.
std::expected<std::vector<VerifiedCert>, ChainError> check_chain(
    std::span<const std::vector<std::uint8_t>> certs, const ChainContext& cx);

}  // namespace qor_record::cert
