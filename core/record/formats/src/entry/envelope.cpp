/*
 * Wraps a CBOR map in a small signed container and reads it back. Signing encodes the body map
 * once and signs those bytes; the container carries them with the signer's public key and the
 * signature under keys 1 to 3. Reading takes two stages: decode and from_map take the outer map
 * apart, then body_map decodes the inner bytes against the caller's list of known keys. Neither
 * stage checks the signature, so a decoded envelope proves nothing about who signed it until the
 * caller has verified it.
 */
#include "qor/record/formats/envelope.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor/cbor/decode.hpp"

namespace qor_record::envelope {

using qor_cbor::Map;
using qor_cbor::Value;

std::string_view EnvelopeError::code() const {
  switch (kind_) {
    case Kind::cbor: return "not_deterministic";
    case Kind::malformed: return "malformed";
    case Kind::key_not_unsigned: return "key_not_unsigned";
    case Kind::unknown_critical_key: return "unknown_critical_key";
  }
  return "malformed";
}

std::string EnvelopeError::message() const {
  switch (kind_) {
    case Kind::cbor: return cbor_.message();
    case Kind::malformed: return std::string(what_);
    case Kind::key_not_unsigned: return "a key that is not a small unsigned integer";
    case Kind::unknown_critical_key: return fmt::format("unknown critical key {}", key_);
  }
  return std::string(what_);
}

namespace {

// The critical-key rule over any map: `is_known` decides for keys below 32.
template <typename Known>
std::expected<void, EnvelopeError> critical_keys(const Map& m, Known is_known) {
  // Unknown keys from 32 upwards are let through, so a writer can add optional fields without
  // breaking older readers. With 1 to 3 known, key 4 is refused, key 40 passes and a text key is
  // refused whatever it says.
  for (const auto& [key, value] : m) {
    std::optional<std::uint64_t> k = key.as_uint();
    if (!k) return std::unexpected(EnvelopeError::key_not_unsigned());
    if (*k < 32 && !is_known(*k)) return std::unexpected(EnvelopeError::unknown_critical_key(*k));
  }
  return {};
}

}  // namespace

// An empty `known` refuses every key below 32, and the order of the list does not matter.
std::expected<void, EnvelopeError> check_critical_keys(const Map& m,
                                                       std::span<const std::uint64_t> known) {
  return critical_keys(m,
                       [&](std::uint64_t k) { return std::ranges::find(known, k) != known.end(); });
}

std::expected<Envelope, crypto::SignError> Envelope::sign(const Map& body_map,
                                                          crypto::Purpose purpose,
                                                          const crypto::Signer& signer) {
  Envelope env;
  // The encoded bytes themselves are kept and sent as a byte string, so the signature can be
  // checked over exactly what was signed, with no second encoding.
  env.body = Value(body_map).encode();
  auto sig = signer.sign(purpose, env.body);
  if (!sig) return std::unexpected(sig.error());
  env.sig = *sig;
  env.signer = signer.public_key();
  return env;
}

Map Envelope::to_map() const { return Map{}.with(1, body).with(2, signer).with(3, sig); }

std::vector<std::uint8_t> Envelope::encode() const { return Value(to_map()).encode(); }

std::expected<Envelope, EnvelopeError> Envelope::decode(std::span<const std::uint8_t> bytes) {
  auto v = qor_cbor::decode(bytes);
  if (!v) return std::unexpected(EnvelopeError::cbor(v.error()));
  const Map* m = v->as_map();
  if (m == nullptr) return std::unexpected(EnvelopeError::malformed("not a map"));
  return from_map(*m);
}

std::expected<Envelope, EnvelopeError> Envelope::from_map(const Map& m) {
  // Key 0 counts as unknown here too. A missing key passes this test and is caught by the lookups
  // below.
  auto keys = critical_keys(m, [](std::uint64_t k) { return k >= 1 && k <= 3; });
  if (!keys) return std::unexpected(keys.error());

  Envelope env;
  const qor_cbor::Bytes* body = m.get_bytes(1);
  if (body == nullptr) return std::unexpected(EnvelopeError::malformed("key 1 (body)"));
  env.body = *body;
  auto signer = m.get_fixed<32>(2);
  if (!signer) return std::unexpected(EnvelopeError::malformed("key 2 (signer)"));
  env.signer = *signer;
  auto sig = m.get_fixed<64>(3);
  if (!sig) return std::unexpected(EnvelopeError::malformed("key 3 (sig)"));
  env.sig = *sig;
  return env;
}

std::expected<Map, EnvelopeError> Envelope::body_map(std::span<const std::uint64_t> known) const {
  auto v = qor_cbor::decode(body);
  if (!v) return std::unexpected(EnvelopeError::cbor(v.error()));
  Map* m = v->as_map();
  if (m == nullptr) return std::unexpected(EnvelopeError::malformed("the body is not a map"));
  auto keys = check_critical_keys(*m, known);
  if (!keys) return std::unexpected(keys.error());
  // `m` points into the local `v`, so the map is moved out before `v` goes away.
  return std::move(*m);
}

}  // namespace qor_record::envelope
