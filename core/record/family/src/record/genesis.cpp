/*
 * Builds and signs the entry that starts a family. The root key is its author and also yields the
 * family id, so the same root always gives the same family. Both public overloads go through one
 * helper and differ only in the nonce; the entry is returned to the caller and not stored here.
 */
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/rules/names.hpp"

namespace qor_record::record {

namespace {

std::expected<Entry, AppendError> genesis_with(
    const crypto::Signer& root, std::string_view family_name,
    std::optional<std::span<const std::uint8_t, 16>> nonce, const qor_clock::Clock& clock) {
  const std::uint64_t now = clock.wall_ms();
  // A clock reading exactly at the floor is accepted.
  if (now < hlc::kClockFloorMs)
    return std::unexpected(AppendError::clock_error(hlc::HlcError::wall_clock_too_early(now)));
  const auto pk = root.public_key();
  entry::UnsignedEntry u;
  u.family = crypto::family_id_of_root(pk);
  u.author = DeviceId{pk};
  // First in its log, so prev stays unset.
  u.seq = 1;
  u.hlc = {now, 0};
  u.type = body::code::kFamilyCreated;
  auto body = qor_cbor::Map{}.with(0, rules::clean_name(family_name));
  // Without a nonce key 1 is left out altogether, not written as empty, and the body holds just
  // the cleaned name under key 0.
  if (nonce) body = std::move(body).with(1, qor_cbor::Value(std::span<const std::uint8_t>(*nonce)));
  u.body = std::move(body);
  auto e = u.sign(root);
  if (!e) return std::unexpected(AppendError::build_failed(e.error()));
  return *std::move(e);
}

}  // namespace

std::expected<Entry, AppendError> make_genesis(const crypto::Signer& root,
                                               std::string_view family_name,
                                               const qor_clock::Clock& clock) {
  return genesis_with(root, family_name, std::nullopt, clock);
}

std::expected<Entry, AppendError> make_genesis(const crypto::Signer& root,
                                               std::string_view family_name,
                                               std::span<const std::uint8_t, 16> nonce,
                                               const qor_clock::Clock& clock) {
  return genesis_with(root, family_name, nonce, clock);
}

}  // namespace qor_record::record
