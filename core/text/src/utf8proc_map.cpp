#include "utf8proc_map.hpp"

#include <cstring>
#include <new>

#include "qor/text/utf8.hpp"

namespace qor_text::detail {

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

std::string encode_exact(std::span<const char32_t> scalars) {
  std::size_t bytes = 0;
  for (char32_t c : scalars) bytes += utf8_length(c);
  std::string out;
  out.reserve(bytes);
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

// utf8proc_map would do this in one call, but it frees its buffers without
// clearing them. A recovery phrase is normalised here too, so every
// intermediate buffer is ours and is wiped; only the result remains.
std::string map(std::string_view text, int options) {
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = to_valid_utf8(text);
    text = valid;
  }
  const auto* input = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto length = static_cast<utf8proc_ssize_t>(text.size());
  const auto opts = static_cast<utf8proc_option_t>(options);

  // The first pass only measures.
  const utf8proc_ssize_t needed = utf8proc_decompose(input, length, nullptr, 0, opts);
  WipedScalars scalars;
  auto& buf = scalars.get();
  utf8proc_ssize_t n = needed;
  if (needed >= 0) {
    buf.resize(static_cast<std::size_t>(needed));
    static_assert(sizeof(char32_t) == sizeof(utf8proc_int32_t));
    auto* raw = reinterpret_cast<utf8proc_int32_t*>(buf.data());
    n = utf8proc_decompose(input, length, raw, needed, opts);
    if (n >= 0) n = utf8proc_normalize_utf32(raw, n, opts);  // composes when asked
  }
  wipe(valid.data(), valid.size());
  // Well-formed input leaves only running out of memory.
  if (n < 0) throw std::bad_alloc{};
  return encode_exact(std::span<const char32_t>{buf.data(), static_cast<std::size_t>(n)});
}

}  // namespace qor_text::detail
