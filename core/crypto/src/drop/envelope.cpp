/*
 * Decodes a signed CBOR envelope and hands back its payload and signer only after the signature
 * over that payload verifies under the caller's purpose. Callers parse the payload themselves
 * afterwards, and the header reader also runs its map through the key check here.
 */
#include "drop/envelope.hpp"

#include <algorithm>

#include "qor/cbor/decode.hpp"

namespace qor_crypto::drop_seal::detail {

bool keys_allowed(const qor_cbor::Map& map, std::initializer_list<std::uint64_t> known) {
  for (const auto& [key, value] : map) {
    auto k = key.as_uint();
    if (!k) return false;
    // With known keys 1 to 8, a key 40 is passed over while a key 9 makes the whole map fail.
    if (*k >= 32) continue;
    if (std::find(known.begin(), known.end(), *k) == known.end()) return false;
  }
  return true;
}

std::optional<Envelope> open_envelope(std::span<const std::uint8_t> bytes, sign::Purpose purpose,
                                      bool& undecodable) {
  undecodable = true;
  auto value = qor_cbor::decode(bytes);
  if (!value) return std::nullopt;
  const qor_cbor::Map* map = value->as_map();
  // Only the header limits its keys; other maps may carry keys a later
  // sender adds, and those are passed over.
  if (map == nullptr) return std::nullopt;
  const qor_cbor::Bytes* payload = map->get_bytes(1);
  auto key = map->get_fixed<32>(2);
  auto signature = map->get_fixed<64>(3);
  if (payload == nullptr || !key || !signature) return std::nullopt;
  undecodable = false;

  const ids::PublicKey signer(*key);
  if (!signer.verify(purpose, *payload, *signature)) return std::nullopt;
  return Envelope{*payload, signer};
}

}  // namespace qor_crypto::drop_seal::detail
