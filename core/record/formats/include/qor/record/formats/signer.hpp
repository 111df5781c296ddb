#pragma once
// Signing as the record code sees it: the purposes a signature can be made
// for, the labelled message a signature covers, its check, and the `Signer`
// that record entries and member certificates are signed through without
// the record code ever seeing key bytes. The keys themselves live in
// qor_crypto, which implements `Signer`.
//
// Every signed message is "qor1/" + the purpose's label + one zero byte +
// the payload, with no lengths anywhere, so a signature made for one
// purpose never passes as one made for another.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::crypto {

// Named outside the process only by its label.
enum class Purpose : std::uint8_t {
  log_entry,    // "log-entry": every record entry
  member_cert,  // "member-cert": every member certificate
  drop_upload,  // "drop-upload": a phone's signed drop upload
  drop_file,    // "drop-file": a sealed drop's header envelope
};

std::string_view label(Purpose purpose) noexcept;

// The domain prefix of signed messages, labelled hashes and key labels.
inline constexpr std::string_view kDomainPrefix = "qor1/";

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The bytes a signature covers, built in one allocation of the exact length.
std::vector<std::uint8_t> signed_message(Purpose purpose, std::span<const std::uint8_t> payload);

// Whether `signature` is a strict Ed25519 signature (RFC 8032, no
// cofactor) of the signed message under `public_key`. Keys that are no
// curve point or of small order, a non-canonical S, an R of small order,
// and keys or signatures of the wrong length are simply not valid.
bool verify(std::span<const std::uint8_t> public_key, Purpose purpose,
            std::span<const std::uint8_t> payload,
            std::span<const std::uint8_t> signature) noexcept;

class Signer {
 public:
  virtual ~Signer() = default;
  // The signer's Ed25519 public key: a device's DeviceId bytes, or the
  // family root public key.
  virtual PublicKeyBytes public_key() const = 0;
  // The signature of the signed message of purpose and payload.
  virtual std::expected<Signature, SignError> sign(Purpose purpose,
                                                   std::span<const std::uint8_t> payload) const = 0;
};

// The family's identifier: the first 16 bytes of the labelled BLAKE3 hash
// "family-id" of the family root public key.
ids::FamilyId family_id_of_root(std::span<const std::uint8_t, 32> root_public_key);

}  // namespace qor_record::crypto
