#pragma once
// Long texts made of one piece, for limits counted in bytes, units or
// characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace qor_testkit {

// `s`, `n` times over.
inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace qor_testkit
