/*
 * Zeroes memory in a way the compiler may not drop, and compares bytes in a time that depends on
 * their length, not their content.
 */
#include "qor/crypto/secret.hpp"

#include <sodium.h>

namespace qor_crypto {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qor_crypto
