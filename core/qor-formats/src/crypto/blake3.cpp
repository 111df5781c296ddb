/*
 * Hashes a byte span in one pass with the BLAKE3 library; the text overload views its characters
 * as bytes, so equal bytes give equal hashes.
 */
#include <blake3.h>

#include "qor/log/crypto.hpp"

namespace qor_log::crypto {

ids::Hash32 blake3_256(std::span<const std::uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  ids::Hash32 out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), out.bytes.size());
  return out;
}

ids::Hash32 blake3_256(std::string_view data) {
  return blake3_256(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace qor_log::crypto
