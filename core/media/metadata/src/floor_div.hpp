#pragma once
// Division rounding towards minus infinity, for times before 1970.

#include <cstdint>

namespace qor_media::metadata {

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace qor_media::metadata
