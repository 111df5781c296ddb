/*
 * Plays the sending side of a sealed drop: it makes a file key, wraps it for each recipient, signs
 * the header that lists the wraps, and encrypts content in chunks. The constructor fixes the
 * header bytes, the nonce prefix and the payload key, and the later calls share them, so pieces
 * from two sealers do not fit together. Chunks and sealed metadata are then joined by file(),
 * whose total length goes into the signed upload envelope. Header and upload body can be edited
 * before signing, which gives validly signed but unusual input.
 */
#include "qor/testkit/phone/drop_sealer.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "qor/crypto/drop/aead.hpp"
#include "qor/crypto/drop/format.hpp"
#include "qor/crypto/hash.hpp"
#include "qor/crypto/kdf.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_testkit::phone {

namespace drop_seal = qor_crypto::drop_seal;
namespace kdf = qor_crypto::kdf;
namespace hash = qor_crypto::hash;

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The payload travels as a byte string, so the signature covers exactly the bytes carried and a
// reader need not encode the map again to check it.
ByteVec envelope(const ByteVec& payload, const sign::SigningKey& key, sign::Purpose purpose) {
  const auto signature = key.signature(purpose, payload);
  return qor_cbor::Value(qor_cbor::Map{}
                             .with(1, qor_cbor::Value::bytes(payload))
                             .with(2, key.public_key())
                             .with(3, signature))
      .encode();
}

void put_be32(ByteVec& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

DropSealer::DropSealer(const sign::SigningKey& sender, const ids::FamilyId& family,
                       std::vector<DropRecipientKey> recipients, SealerOptions options)
    : sender_(sender), family_(family) {
  std::array<std::uint8_t, 32> ephemeral_secret{};
  std::array<std::uint8_t, 32> ephemeral_public{};
  randombytes_buf(ephemeral_secret.data(), ephemeral_secret.size());
  crypto_scalarmult_base(ephemeral_public.data(), ephemeral_secret.data());
  Secret<32> file_key;
  randombytes_buf(file_key.data(), file_key.size());
  randombytes_buf(prefix_.data(), prefix_.size());

  qor_cbor::Array list;
  for (const auto& r : recipients) {
    std::array<std::uint8_t, 32> shared{};
    if (crypto_scalarmult(shared.data(), ephemeral_secret.data(), r.x25519_public.data()) != 0) {
      shared.fill(0);
    }
    // The salt is the ephemeral public key followed by the recipient's, 32 bytes each, which ties
    // the wrap key to both ends of the exchange.
    std::array<std::uint8_t, 64> salt{};
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
    std::copy(r.x25519_public.begin(), r.x25519_public.end(), salt.begin() + 32);
    std::array<std::uint8_t, 32> wrap{};
    (void)kdf::hkdf_sha256(salt, shared, as_bytes(drop_seal::kWrapInfo), wrap);
    // The device id is part of the authenticated data, so a wrapped key copied into another
    // device's entry does not open.
    ByteVec aad(as_bytes(drop_seal::kWrapAad).begin(), as_bytes(drop_seal::kWrapAad).end());
    aad.insert(aad.end(), r.device.bytes().begin(), r.device.bytes().end());
    // A fixed nonce works because the wrap key comes from an ephemeral secret drawn anew for each
    // sealer. Reusing that secret for another file key would repeat the key and nonce pair.
    std::array<std::uint8_t, 24> zero_nonce{};
    // 32 bytes of file key plus the 16-byte tag.
    std::array<std::uint8_t, 48> wrapped{};
    drop_seal::aead::seal(wrap, zero_nonce, aad, file_key.bytes(), wrapped);
    list.push_back(qor_cbor::Map{}.with(1, r.device.bytes()).with(2, wrapped));
  }

  qor_cbor::Map header = qor_cbor::Map{}
                             .with(1, 1)
                             .with(2, family.bytes)
                             .with(3, sender.public_key())
                             .with(4, ephemeral_public)
                             .with(5, qor_cbor::Value::array(std::move(list)))
                             .with(6, prefix_)
                             .with(7, drop_seal::kChunkSize)
                             .with(8, 0);
  // Must come before the encoding: the signature, the payload key and the digest in the upload
  // envelope are all taken from the edited bytes.
  if (options.edit_header) options.edit_header(header);
  header_bytes_ = qor_cbor::Value(header).encode();
  // Another signer changes the envelope's key and signature, while key 3 of the header still names
  // the sender.
  const sign::SigningKey& signer = options.header_signer ? *options.header_signer : sender;
  header_envelope_ = envelope(header_bytes_, signer, options.header_purpose);

  // The header hash salts the payload key, so a reader that holds different header bytes derives
  // another key and cannot open the chunks, even with the right file key.
  const auto salt = hash::labelled_hash_parts(drop_seal::kHeaderHashLabel, {header_bytes_});
  (void)kdf::hkdf_sha256(salt, file_key.bytes(), as_bytes(drop_seal::kPayloadInfo),
                         payload_key_.bytes());
}

qor_cbor::Map DropSealer::metadata_for(std::span<const std::uint8_t> plaintext) {
  const std::array<std::uint8_t, 32> digest = qor_record::crypto::blake3_256(plaintext).bytes;
  return qor_cbor::Map{}.with(1, "photo.jpg").with(3, plaintext.size()).with(12, digest);
}

ByteVec DropSealer::seal_piece(std::uint64_t counter, bool last,
                               std::span<const std::uint8_t> plain) const {
  std::array<std::uint8_t, 24> nonce{};
  std::copy(prefix_.begin(), prefix_.end(), nonce.begin());
  // The nonce is the prefix, a 4-byte big-endian counter at 19 to 22 and the last-piece flag at
  // 23. Counter 1 on a final piece ends in 00 00 00 01 01. A counter must not repeat with the same
  // flag, since key and prefix stay the same for the whole sealer.
  for (int i = 0; i < 4; ++i) nonce[19 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  nonce[23] = last ? 1 : 0;
  ByteVec out(plain.size() + 16);
  drop_seal::aead::seal(payload_key_.bytes(), nonce, as_bytes(drop_seal::kChunkAad), plain, out);
  return out;
}

std::vector<ByteVec> DropSealer::seal_chunks(std::span<const std::uint8_t> plaintext) const {
  std::vector<ByteVec> chunks;
  // Rounds up, but to no less than one: empty plaintext still gives a final chunk, made of the
  // 16-byte tag alone. An exact multiple of the chunk size gets no extra empty chunk, and one byte
  // more adds a chunk of one byte.
  const std::size_t count = std::max<std::size_t>(
      1, (plaintext.size() + drop_seal::kChunkSize - 1) / drop_seal::kChunkSize);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * drop_seal::kChunkSize;
    const std::size_t size = std::min(drop_seal::kChunkSize, plaintext.size() - from);
    // Chunk counters start at 1, and the last flag lets a reader notice a file cut at a chunk
    // boundary.
    chunks.push_back(seal_piece(i + 1, i + 1 == count, plaintext.subspan(from, size)));
  }
  return chunks;
}

ByteVec DropSealer::upload_envelope(const ids::PublicKey& recipient, std::uint64_t total_length,
                                    sign::Purpose purpose,
                                    std::function<void(qor_cbor::Map&)> edit) const {
  // Taken over the header bytes, not over their signed envelope, so signing the same header with
  // another key leaves this digest unchanged.
  const std::array<std::uint8_t, 32> digest = qor_record::crypto::blake3_256(header_bytes_).bytes;
  qor_cbor::Map body = qor_cbor::Map{}
                           .with(1, 1)
                           .with(2, family_.bytes)
                           .with(3, recipient.bytes())
                           .with(4, digest)
                           .with(5, total_length)
                           .with(6, std::uint64_t{1767225600000});
  if (edit) edit(body);
  return envelope(qor_cbor::Value(body).encode(), sender_, purpose);
}

// Joins the parts as given and checks nothing. Envelope and metadata each get a 4-byte length, but
// the chunks get none, so a reader has to split them by chunk size plus tag.
ByteVec DropSealer::file(const ByteVec& sealed_metadata, const std::vector<ByteVec>& chunks) const {
  ByteVec out(drop_seal::kMagic.begin(), drop_seal::kMagic.end());
  put_be32(out, static_cast<std::uint32_t>(header_envelope_.size()));
  out.insert(out.end(), header_envelope_.begin(), header_envelope_.end());
  put_be32(out, static_cast<std::uint32_t>(sealed_metadata.size()));
  out.insert(out.end(), sealed_metadata.begin(), sealed_metadata.end());
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

}  // namespace qor_testkit::phone
