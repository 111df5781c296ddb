#include "typed_text.hpp"

#include <string>

#include "qor/text/case.hpp"
#include "qor/text/normalize.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_crypto::recovery::detail {
namespace {

// A working copy of typed words, zeroed when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { wipe(text.data(), text.size()); }
};

}  // namespace

SecretBuffer<std::int32_t> nfkd_lower(std::string_view text) {
  // After NFKD no character is left whose full lower case differs from its
  // simple one in a way that could match a word of the list (U+0130 has
  // decomposed), so the shared lower-casing serves. Ill-formed bytes read
  // as U+FFFD there, which is no white space and matches no word.
  const WipedText decomposed{qor_text::nfkd(text)};
  const WipedText lowered{qor_text::to_lower(decomposed.text)};
  SecretBuffer<std::int32_t> cps(qor_text::count_scalars(lowered.text));
  for (std::size_t pos = 0; pos < lowered.text.size();) {
    const qor_text::Decoded d = qor_text::decode_at(lowered.text, pos);
    cps.push_back(static_cast<std::int32_t>(d.scalar));
    pos += d.length;
  }
  return cps;
}

bool is_white_space(std::int32_t cp) noexcept {
  return qor_text::is_white_space(static_cast<char32_t>(cp));
}

}  // namespace qor_crypto::recovery::detail
