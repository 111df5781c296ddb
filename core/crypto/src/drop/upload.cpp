/*
 * Opens a signed upload descriptor by checking the envelope's signature first and then reading six
 * required fields from the payload. Keys beyond those six are ignored. The signer goes into the
 * result without being compared with anything, so a caller that cares who signed has to look at
 * it.
 */
#include "qor/crypto/drop/upload.hpp"

#include "drop/envelope.hpp"
#include "qor/cbor/decode.hpp"

namespace qor_crypto::drop_seal {

std::expected<DropUpload, DropError> DropUpload::open(std::span<const std::uint8_t> envelope) {
  bool undecodable = false;
  auto opened = detail::open_envelope(envelope, sign::Purpose::drop_upload, undecodable);
  if (!opened) {
    return std::unexpected(
        DropError(undecodable ? DropError::Kind::BadUpload : DropError::Kind::BadSignature));
  }
  const auto bad = [] { return std::unexpected(DropError(DropError::Kind::BadUpload)); };
  auto body = qor_cbor::decode(opened->payload);
  if (!body) return bad();
  const qor_cbor::Map* map = body->as_map();
  if (map == nullptr) return bad();
  auto version = map->get_uint(1);
  auto family = map->get_fixed<16>(2);
  auto recipient = map->get_fixed<32>(3);
  auto header_hash = map->get_fixed<32>(4);
  auto total_length = map->get_uint(5);
  auto time_ms = map->get_uint(6);
  // The length and the time only have to be present: a zero passes, because the test is on the
  // optional and not on its value.
  if (!version || *version != 1 || !family || !recipient || !header_hash || !total_length ||
      !time_ms) {
    return bad();
  }
  return DropUpload{opened->signer, ids::FamilyId{*family}, ids::PublicKey(*recipient),
                    *header_hash,   *total_length,          *time_ms};
}

}  // namespace qor_crypto::drop_seal
