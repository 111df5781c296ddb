#pragma once
// The phone's side of sealed drops, for tests only: builds headers, upload
// descriptors, sealed metadata and sealed chunks exactly as the format says,
// with hooks to build the malformed variants the receiver must refuse.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/crypto/ids.hpp"
#include "qor/crypto/secret.hpp"
#include "qor/crypto/sign.hpp"

namespace qor_testkit::phone {

namespace ids = qor_crypto::ids;
namespace sign = qor_crypto::sign;
using qor_crypto::Secret;

using ByteVec = std::vector<std::uint8_t>;

struct DropRecipientKey {
  ids::PublicKey device;
  std::array<std::uint8_t, 32> x25519_public{};
};

struct SealerOptions {
  sign::Purpose header_purpose = sign::Purpose::drop_file;
  // Runs on the header map before it is encoded and signed.
  std::function<void(qor_cbor::Map&)> edit_header;
  // Signs the header with another key than the sender key in key 3.
  const sign::SigningKey* header_signer = nullptr;
};

class DropSealer {
 public:
  DropSealer(const sign::SigningKey& sender, const ids::FamilyId& family,
             std::vector<DropRecipientKey> recipients, SealerOptions options = {});

  const ByteVec& header_envelope() const { return header_envelope_; }
  const ByteVec& header_bytes() const { return header_bytes_; }

  // The metadata map of a plaintext: {3: size, 12: BLAKE3 hash}.
  static qor_cbor::Map metadata_for(std::span<const std::uint8_t> plaintext);

  ByteVec seal_piece(std::uint64_t counter, bool last, std::span<const std::uint8_t> plain) const;
  ByteVec seal_metadata(std::span<const std::uint8_t> metadata) const {
    return seal_piece(0, false, metadata);
  }
  // The sealed chunks of a plaintext, one vector each.
  std::vector<ByteVec> seal_chunks(std::span<const std::uint8_t> plaintext) const;

  ByteVec upload_envelope(const ids::PublicKey& recipient, std::uint64_t total_length,
                          sign::Purpose purpose = sign::Purpose::drop_upload,
                          std::function<void(qor_cbor::Map&)> edit = {}) const;

  // magic, envelope length, envelope, metadata length, metadata, chunks.
  ByteVec file(const ByteVec& sealed_metadata, const std::vector<ByteVec>& chunks) const;

 private:
  const sign::SigningKey& sender_;
  ids::FamilyId family_;
  ByteVec header_bytes_;
  ByteVec header_envelope_;
  std::array<std::uint8_t, 19> prefix_{};
  Secret<32> payload_key_;
};

}  // namespace qor_testkit::phone
