#include "typed_text.hpp"

#include <utf8proc.h>

namespace qor_crypto::recovery::detail {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// A copy of `text` in which every byte that does not start a valid UTF-8
// sequence is replaced, so the normaliser never refuses its input.
SecretBuffer<char> valid_utf8(std::string_view text) {
  SecretBuffer<char> out(text.size() * 3);
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      out.append({kReplacement, 3});
      i += 1;
    } else {
      out.append({text.data() + i, static_cast<std::size_t>(n)});
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

}  // namespace

SecretBuffer<std::int32_t> nfkd_lower(std::string_view text) {
  SecretBuffer<char> utf8 = valid_utf8(text);
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  auto* str = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  auto len = static_cast<utf8proc_ssize_t>(utf8.size());
  utf8proc_ssize_t needed = len == 0 ? 0 : utf8proc_decompose(str, len, nullptr, 0, options);
  if (needed <= 0) return {};
  SecretBuffer<std::int32_t> cps(static_cast<std::size_t>(needed));
  utf8proc_ssize_t got = utf8proc_decompose(str, len, cps.data(), needed, options);
  if (got != needed) return {};
  cps.set_size(static_cast<std::size_t>(got));
  // After NFKD no character is left whose full lower case differs from its
  // simple one in a way that could match a word of the list (U+0130 has
  // decomposed), so the simple mapping serves.
  for (std::size_t i = 0; i < cps.size(); ++i) cps[i] = utf8proc_tolower(cps[i]);
  return cps;
}

bool is_white_space(std::int32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace qor_crypto::recovery::detail
