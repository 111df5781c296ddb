// libFuzzer target: Unicode cleaning of any bytes. Made valid, text stays
// valid through normalisation and case folding, normalising twice changes
// nothing more, and grapheme clusters cover the text exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/text/case.hpp"
#include "qor/text/grapheme.hpp"
#include "qor/text/normalize.hpp"
#include "qor/text/utf8.hpp"

using namespace qor_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = to_valid_utf8(raw);
  if (!is_valid_utf8(text)) std::abort();
  if (is_valid_utf8(raw) && text != raw) std::abort();

  const std::string composed = nfc(text);
  if (!is_valid_utf8(composed) || nfc(composed) != composed) std::abort();
  const std::string decomposed = nfkd(text);
  if (!is_valid_utf8(decomposed) || nfkd(decomposed) != decomposed) std::abort();
  if (!is_valid_utf8(case_fold(text)) || !is_valid_utf8(to_lower(text))) std::abort();

  std::string joined;
  for (std::string_view g : graphemes(text)) {
    if (g.empty()) std::abort();
    joined += g;
  }
  if (joined != text) std::abort();
  if (from_scalars(to_scalars(text)) != text) std::abort();
  return 0;
}
