#pragma once
// A text's bytes, as the byte span that hashing and signing calls take.

#include <cstdint>
#include <span>
#include <string_view>

namespace qor_testkit {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qor_testkit
