/*
 * Runs utf8proc's C mapping on a string view and returns the result as a std::string, with its
 * buffer freed.
 */
#include "utf8proc_map.hpp"

#include <cstdlib>
#include <memory>
#include <new>

#include "qor/text/utf8.hpp"

namespace qor_text::detail {

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass without the cast.
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

std::string map(std::string_view text, int options) {
  // Declared out here because text may point into it during the mapping.
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = to_valid_utf8(text);
    text = valid;
  }
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(options));
  // Owned before the check, so the buffer is freed even if building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned{out, &std::free};
  if (n < 0) {
    // Well-formed input leaves only running out of memory.
    throw std::bad_alloc{};
  }
  return std::string{reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)};
}

}  // namespace qor_text::detail
