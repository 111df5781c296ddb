/*
 * Builds labelled digests from a shared prefix, a label, a zero byte and the given parts, and cuts
 * mDNS tags from their leading bytes. A tag covers an id and a day number, so it changes from day
 * to day.
 */
#include "qor/crypto/hash.hpp"
#include "qor/record/formats/hasher.hpp"

#include <algorithm>

#include "qor/crypto/text.hpp"

namespace qor_crypto::hash {
namespace {

std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  // Fills from the last byte backwards, so 258 becomes six zero bytes followed by 1 and 2.
  for (int i = 7; i >= 0; --i, v >>= 8)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

MdnsTag tag_of(const Digest& digest) {
  MdnsTag tag;
  std::copy_n(digest.begin(), tag.bytes.size(), tag.bytes.begin());
  return tag;
}

}  // namespace

Digest labelled_hash_parts(std::string_view label,
                           std::initializer_list<std::span<const std::uint8_t>> parts) {
  qor_record::crypto::Hasher hasher;
  hasher.update(sign::kPrefix);
  hasher.update(label);
  // The zero byte ends the label: "ab" with part "c" hashes differently from "a" with part "bc".
  // Parts are joined without lengths, so their boundaries are not covered.
  const std::uint8_t zero = 0;
  hasher.update(std::span(&zero, 1));
  for (auto part : parts) hasher.update(part);
  Digest out{};
  hasher.finalize_into(out);
  return out;
}

std::string MdnsTag::to_text() const { return text::base32_encode(bytes); }

MdnsTag mdns_family_tag(const ids::FamilyId& family, std::uint64_t day) {
  auto day_bytes = big_endian(day);
  return tag_of(labelled_hash_parts("mdns-family-tag", {family.bytes, day_bytes}));
}

MdnsTag mdns_device_tag(const ids::DeviceId& device, std::uint64_t day) {
  auto day_bytes = big_endian(day);
  return tag_of(labelled_hash_parts("mdns-device-tag", {device.bytes, day_bytes}));
}

}  // namespace qor_crypto::hash
