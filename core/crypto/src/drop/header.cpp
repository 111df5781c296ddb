/*
 * Turns a signed drop envelope into a header and, for a device among its recipients, into a
 * decryptor for the payload. Parsing checks the signature first, then the key set, the fields and
 * the sender, and keeps the signed payload bytes. Unwrapping runs from an X25519 exchange through
 * a wrapping key to the file key, and from there to the payload key. A failure at one of these
 * steps ends the work with the matching DropError.
 */
#include "qor/crypto/drop/header.hpp"
#include "qor/record/formats/hasher.hpp"

#include <sodium.h>

#include <algorithm>

#include "drop/envelope.hpp"
#include "qor/cbor/decode.hpp"
#include "qor/crypto/drop/aead.hpp"
#include "qor/crypto/hash.hpp"
#include "qor/crypto/kdf.hpp"

namespace qor_crypto::drop_seal {

namespace {

std::span<const std::uint8_t> ascii_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::unexpected<DropError> refuse(DropError::Kind kind) { return std::unexpected(DropError(kind)); }

std::optional<std::vector<Recipient>> read_recipients(const qor_cbor::Array& items) {
  // The count is checked before any entry is read, so an oversized list costs no copying. One
  // malformed entry rejects the whole list.
  if (items.empty() || items.size() > kMaxRecipients) return std::nullopt;
  std::vector<Recipient> out;
  for (const qor_cbor::Value& item : items) {
    const qor_cbor::Map* map = item.as_map();
    if (map == nullptr) return std::nullopt;
    auto device = map->get_fixed<32>(1);
    auto wrapped = map->get_fixed<kWrappedKeyLength>(2);
    if (!device || !wrapped) return std::nullopt;
    out.push_back(Recipient{ids::PublicKey(*device), *wrapped});
  }
  return out;
}

}  // namespace

std::expected<DropHeader, DropError> DropHeader::from_envelope(
    std::span<const std::uint8_t> envelope) {
  bool undecodable = false;
  auto opened = detail::open_envelope(envelope, sign::Purpose::drop_file, undecodable);
  if (!opened)
    return refuse(undecodable ? DropError::Kind::BadHeader : DropError::Kind::BadSignature);

  auto value = qor_cbor::decode(opened->payload);
  if (!value) return refuse(DropError::Kind::BadHeader);
  const qor_cbor::Map* map = value->as_map();
  if (map == nullptr || !detail::keys_allowed(*map, {1, 2, 3, 4, 5, 6, 7, 8})) {
    return refuse(DropError::Kind::BadHeader);
  }
  auto version = map->get_uint(1);
  auto family = map->get_fixed<16>(2);
  auto sender = map->get_fixed<32>(3);
  auto ephemeral = map->get_fixed<32>(4);
  const qor_cbor::Array* recipients = map->get_array(5);
  auto prefix = map->get_fixed<kNoncePrefixLength>(6);
  auto chunk_size = map->get_uint(7);
  auto key8 = map->get_uint(8);
  if (!version || *version != 1 || !family || !sender || !ephemeral || recipients == nullptr ||
      !prefix || !chunk_size || !key8) {
    return refuse(DropError::Kind::BadHeader);
  }
  // In this order: the sender, the recipients, the chunk size.
  if (ids::PublicKey(*sender) != opened->signer) return refuse(DropError::Kind::BadSignature);
  auto list = read_recipients(*recipients);
  if (!list) return refuse(DropError::Kind::BadHeader);
  if (*chunk_size != kChunkSize) return refuse(DropError::Kind::BadHeader);

  DropHeader header;
  // The signed bytes are kept as received and not encoded again, because header_hash and the
  // payload key's salt are computed over them. Another encoding of the same fields would give a
  // different hash and a different key.
  header.header_bytes = std::move(opened->payload);
  header.recipients = std::move(*list);
  header.family = ids::FamilyId{*family};
  header.sender = ids::PublicKey(*sender);
  header.ephemeral_key = *ephemeral;
  header.key8 = *key8;
  header.nonce_prefix = *prefix;
  return header;
}

// No label goes into this hash, so it is not interchangeable with the labelled salt that decryptor
// computes from the same bytes.
std::array<std::uint8_t, 32> DropHeader::header_hash() const {
  qor_record::crypto::Hasher hasher;
  hasher.update(header_bytes);
  std::array<std::uint8_t, 32> out{};
  hasher.finalize_into(out);
  return out;
}

std::expected<Secret<32>, DropError> wrap_key(std::span<const std::uint8_t, 32> shared_secret,
                                              std::span<const std::uint8_t, 32> ephemeral_key,
                                              std::span<const std::uint8_t, 32> recipient_x25519) {
  // A zero secret is what a low-order public key produces. The key derived from it would depend on
  // public values only.
  if (sodium_is_zero(shared_secret.data(), shared_secret.size()) == 1) {
    return refuse(DropError::Kind::WeakKeyExchange);
  }
  // Bytes 0 to 31 hold the ephemeral key and bytes 32 to 63 the recipient's X25519 key. The order
  // is part of the derivation: swapping the halves gives another key, and existing wrapped keys
  // would no longer open.
  std::array<std::uint8_t, 64> salt{};
  std::copy(ephemeral_key.begin(), ephemeral_key.end(), salt.begin());
  std::copy(recipient_x25519.begin(), recipient_x25519.end(), salt.begin() + 32);
  // The result of the derivation can be dropped, since it fails only for an output above the HKDF
  // limit and 32 bytes are within it.
  Secret<32> key;
  (void)kdf::hkdf_sha256(salt, shared_secret, ascii_bytes(kWrapInfo), key.bytes());
  return key;
}

std::expected<DropDecryptor, DropError> DropHeader::decryptor(
    const device::DeviceKeys& keys) const {
  const ids::PublicKey me(keys.public_key());
  // The first entry naming this device is the one used; a later entry for the same device is not
  // tried.
  auto mine = std::find_if(recipients.begin(), recipients.end(),
                           [&](const Recipient& r) { return r.device == me; });
  if (mine == recipients.end()) return refuse(DropError::Kind::NotARecipient);

  Secret<32> shared;
  // libsodium fails exactly when the result is all zeros.
  if (crypto_scalarmult(shared.data(), keys.x25519_secret().data(), ephemeral_key.data()) != 0) {
    return refuse(DropError::Kind::WeakKeyExchange);
  }
  auto wrapping = wrap_key(shared.bytes(), ephemeral_key, keys.x25519_public());
  if (!wrapping) return std::unexpected(wrapping.error());

  // The nonce can stay constant because the wrapping key changes with the ephemeral key and the
  // recipient. Using one ephemeral key for two files would repeat both key and nonce for the same
  // recipient.
  std::array<std::uint8_t, aead::kNonceLength> zero_nonce{};
  // The associated data is the fixed label followed by this device's public key, so a wrapped key
  // moved into another device's entry fails to open.
  std::array<std::uint8_t, kWrapAad.size() + 32> aad{};
  std::copy(kWrapAad.begin(), kWrapAad.end(), aad.begin());
  std::copy(me.bytes().begin(), me.bytes().end(), aad.begin() + kWrapAad.size());
  Secret<32> file_key;
  if (!aead::open(wrapping->bytes(), zero_nonce, aad, mine->wrapped_key, file_key.bytes())) {
    return refuse(DropError::Kind::KeyUnwrapFailed);
  }

  // Salting with the header ties the payload key to it: the same file key under a changed header
  // yields a different payload key.
  const hash::Digest salt = hash::labelled_hash_parts(kHeaderHashLabel, {header_bytes});
  Secret<32> payload_key;
  (void)kdf::hkdf_sha256(salt, file_key.bytes(), ascii_bytes(kPayloadInfo), payload_key.bytes());
  return DropDecryptor(std::move(payload_key), nonce_prefix);
}

}  // namespace qor_crypto::drop_seal
