#pragma once
// Labelled BLAKE3 hashes in the same "qor1/" scheme as signatures, and the
// identifiers and daily mDNS tags derived from them.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qor_crypto::hash {

using Digest = std::array<std::uint8_t, 32>;

// BLAKE3-256 of "qor1/", the label, one zero byte and then the parts in
// order, each as it is (no lengths, no separators).
Digest labelled_hash_parts(std::string_view label,
                           std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace qor_crypto::hash
