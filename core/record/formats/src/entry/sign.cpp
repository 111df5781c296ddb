// Building and signing a new entry, and checking an entry's signature.

#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_record::entry {

using qor_cbor::Map;
using qor_cbor::Value;

Map UnsignedEntry::envelope() const {
  return Map{}
      .with(0, kVersion)
      .with(1, family.bytes)
      .with(2, author.bytes)
      .with(3, seq)
      .with_opt(4, prev ? std::optional(prev->bytes) : std::nullopt)
      .with(5, hlc.to_value())
      .with(6, type)
      .with(7, body);
}

std::expected<Entry, BuildError> UnsignedEntry::sign(const crypto::Signer& signer) const {
  // A signature by another key would make an entry that every reader
  // refuses; find that out before any signature is made.
  if (signer.public_key() != author.bytes) return std::unexpected(BuildError::foreign_signer());

  Map map = envelope();
  const std::vector<std::uint8_t> payload = Value(map).encode();
  auto sig = signer.sign(crypto::Purpose::log_entry, payload);
  if (!sig) return std::unexpected(BuildError::signing_failed(sig.error()));

  map.insert(8, Value(*sig));
  const std::vector<std::uint8_t> bytes = Value(std::move(map)).encode();
  auto entry = Entry::decode(bytes);
  if (!entry) return std::unexpected(BuildError::refused_by_readers(entry.error()));
  return *std::move(entry);
}

bool Entry::signature_valid() const {
  return crypto::verify(author_.bytes, crypto::Purpose::log_entry, signed_payload(), sig_);
}

}  // namespace qor_record::entry
