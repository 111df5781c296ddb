/*
 * Gives the NFC and NFKD forms: pure ASCII text is copied as it is, other text goes through
 * detail::map with the utf8proc options of that form.
 */
#include "qor/text/normalize.hpp"

#include "utf8proc_map.hpp"

namespace qor_text {

std::string nfc(std::string_view text) {
  if (detail::is_ascii(text)) return std::string{text};  // ASCII is in every form
  return detail::map(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

std::string nfkd(std::string_view text) {
  if (detail::is_ascii(text)) return std::string{text};
  return detail::map(text, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
}

}  // namespace qor_text
