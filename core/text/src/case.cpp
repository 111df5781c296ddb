/*
 * Folds and lower-cases UTF-8 text. Pure ASCII takes a shortcut that both functions share; other
 * text is folded by utf8proc through detail::map, or lower-cased here scalar by scalar.
 * Lower-casing decodes the whole text first, because a sigma's form depends on the characters on
 * both sides of it.
 */
#include "qor/text/case.hpp"

#include <algorithm>

#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"
#include "unicode_tables.hpp"
#include "utf8proc_map.hpp"

namespace qor_text {

namespace {

// Changes the result in place, so no intermediate copy arises that would need wiping.
std::string ascii_lower(std::string_view text) {
  std::string out{text};
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

constexpr char32_t capital_sigma = U'\u03A3';
constexpr char32_t small_sigma = U'\u03C3';
constexpr char32_t final_sigma = U'\u03C2';

// Final_Sigma: the sigma is preceded by a cased letter (with only
// case-ignorable characters between) and not followed by one (same rule).
bool is_final_sigma(const std::vector<char32_t>& s, std::size_t at) {
  bool cased_before = false;
  // Walks from at - 1 down to 0, and not at all when the sigma comes first. The nearest character
  // that is not ignorable decides.
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(s[i])) continue;
    cased_before = is_cased(s[i]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (is_case_ignorable(s[i])) continue;
    return !is_cased(s[i]);
  }
  return true;
}

}  // namespace

std::string case_fold(std::string_view text) {
  if (detail::is_ascii(text)) return ascii_lower(text);
  return detail::map(text, UTF8PROC_CASEFOLD);
}

std::string to_lower(std::string_view text) {
  if (detail::is_ascii(text)) return ascii_lower(text);
  detail::WipedScalars input;
  auto& s = input.get();
  // Each scalar takes at least one byte, so this is always enough. Growing the vector would free a
  // block with part of the text still in it.
  s.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    s.push_back(d.scalar);
    pos += d.length;
  }
  // At most three characters come from one (SpecialCasing).
  detail::WipedScalars output;
  auto& out = output.get();
  out.reserve(3 * s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c == capital_sigma) {
      out.push_back(is_final_sigma(s, i) ? final_sigma : small_sigma);
      continue;
    }
    // The search needs the table sorted by `from`. It gives the first entry not below c, which may
    // belong to another character, hence the comparison that follows.
    const auto special =
        std::lower_bound(detail::special_lower.begin(), detail::special_lower.end(), c,
                         [](const detail::SpecialLower& e, char32_t v) { return e.from < v; });
    if (special != detail::special_lower.end() && special->from == c) {
      out.insert(out.end(), special->to, special->to + special->length);
      continue;
    }
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return detail::encode_exact(out);
}

}  // namespace qor_text
