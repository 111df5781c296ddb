#pragma once
// Byte comparisons of a file head against fixed signatures.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qor_media::metadata {

// Whether `head` holds `sig` at `pos`; false when the head is too short.
inline bool bytes_at(std::span<const std::uint8_t> head, std::size_t pos, std::string_view sig) {
  return head.size() >= pos + sig.size() &&
         std::memcmp(head.data() + pos, sig.data(), sig.size()) == 0;
}

inline bool starts_with(std::span<const std::uint8_t> head, std::string_view sig) {
  return bytes_at(head, 0, sig);
}

}  // namespace qor_media::metadata
