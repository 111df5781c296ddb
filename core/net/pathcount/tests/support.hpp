#pragma once

#include <cstdint>

#include "qor/record/formats/ids.hpp"

namespace qor_net::pathcount::testing {

inline qor_record::ids::DeviceId device(std::uint8_t n) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(n);
  return d;
}

// Noon of UTC day `d`.
constexpr std::uint64_t noon(std::uint64_t d) { return d * 86'400'000 + 43'200'000; }

}  // namespace qor_net::pathcount::testing
