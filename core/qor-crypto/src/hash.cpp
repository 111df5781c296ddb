/*
 * Feeds prefix, label, zero byte and parts to one incremental BLAKE3 hasher, so nothing is joined
 * in memory first.
 */
#include "qor/crypto/hash.hpp"

#include <blake3.h>

#include "qor/crypto/sign.hpp"

namespace qor_crypto::hash {

Digest labelled_hash_parts(std::string_view label,
                           std::initializer_list<std::span<const std::uint8_t>> parts) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, sign::kPrefix.data(), sign::kPrefix.size());
  blake3_hasher_update(&hasher, label.data(), label.size());
  // The zero byte ends the label: label "a" with part "bc" hashes differently from label "ab" with
  // part "c".
  const std::uint8_t zero = 0;
  blake3_hasher_update(&hasher, &zero, 1);
  for (auto part : parts) blake3_hasher_update(&hasher, part.data(), part.size());
  Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace qor_crypto::hash
