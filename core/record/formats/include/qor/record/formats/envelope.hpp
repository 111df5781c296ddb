#pragma once
// A signed container of a CBOR map, as member certificates travel: the
// body's encoding, the signer's public key and the signature over the body.
// Readers apply the critical-key rule: every key is an unsigned integer, an
// unknown key below 32 makes the item unreadable, keys from 32 up are
// ignored by readers that do not know them.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/cbor/error.hpp"
#include "qor/cbor/value.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_record::envelope {

// Why an envelope, its body or a map under the critical-key rule is not
// readable. The caller words the error for its own item.
class EnvelopeError {
 public:
  enum class Kind { cbor, malformed, key_not_unsigned, unknown_critical_key };

  static EnvelopeError cbor(const qor_cbor::CborError& e) {
    EnvelopeError r(Kind::cbor, {}, 0);
    r.cbor_ = e;
    return r;
  }
  // `what`, a static text: "not a map", "the body is not a map",
  // "key 1 (body)", "key 2 (signer)" or "key 3 (sig)".
  static EnvelopeError malformed(std::string_view what) {
    return EnvelopeError(Kind::malformed, what, 0);
  }
  static EnvelopeError key_not_unsigned() { return EnvelopeError(Kind::key_not_unsigned, {}, 0); }
  static EnvelopeError unknown_critical_key(std::uint64_t key) {
    return EnvelopeError(Kind::unknown_critical_key, {}, key);
  }

  Kind kind() const { return kind_; }
  const qor_cbor::CborError& cbor_error() const { return cbor_; }  // cbor
  std::string_view what() const { return what_; }                  // malformed
  std::uint64_t key() const { return key_; }                       // unknown_critical_key
  std::string_view code() const;
  std::string message() const;

 private:
  EnvelopeError(Kind k, std::string_view what, std::uint64_t key)
      : kind_(k), what_(what), key_(key) {}
  Kind kind_;
  qor_cbor::CborError cbor_{};
  std::string_view what_;  // always a static text
  std::uint64_t key_;
};

// Every key an unsigned integer, every key below 32 in `known`.
std::expected<void, EnvelopeError> check_critical_keys(const qor_cbor::Map& m,
                                                       std::span<const std::uint64_t> known);

struct Envelope {
  std::vector<std::uint8_t> body;
  std::array<std::uint8_t, 32> signer{};
  std::array<std::uint8_t, 64> sig{};

  // Encodes `body_map`, has the signer sign those bytes under `purpose`, and
  // takes the signer's public key. The signer's error is passed on unchanged.
  static std::expected<Envelope, crypto::SignError> sign(const qor_cbor::Map& body_map,
                                                         crypto::Purpose purpose,
                                                         const crypto::Signer& signer);

  // {1: body, 2: signer, 3: sig}
  qor_cbor::Map to_map() const;
  std::vector<std::uint8_t> encode() const;

  static std::expected<Envelope, EnvelopeError> decode(std::span<const std::uint8_t> bytes);
  static std::expected<Envelope, EnvelopeError> from_map(const qor_cbor::Map& m);

  // Decodes `body` and applies the critical-key rule with the body keys the
  // reader knows.
  std::expected<qor_cbor::Map, EnvelopeError> body_map(std::span<const std::uint64_t> known) const;
};

}  // namespace qor_record::envelope
