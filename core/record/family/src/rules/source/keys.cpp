/*
 * Builds the state keys of sources and the folded form under which a source's alias is filed.
 */
#include <fmt/format.h>

#include "qor/record/family/rules/sources.hpp"
#include "qor/record/family/state/keys.hpp"
#include "qor/text/case.hpp"
#include "qor/text/normalize.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_record::rules::other {

namespace {

// Keeps only letters and numerics, in lower case, so "Cam X-5" and "camx5" both give "camx5". NFC
// comes first so that composed and decomposed accents match.
std::string alias_half(std::string_view text) {
  const std::string lower = qor_text::to_lower(qor_text::nfc(text));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    const auto d = qor_text::decode_at(lower, pos);
    if (qor_text::is_alphabetic(d.scalar) || qor_text::is_numeric(d.scalar)) {
      qor_text::append_utf8(out, d.scalar);
    }
    pos += d.length;
  }
  return out;
}

}  // namespace

std::string source_key(const ids::SourceId& source, std::string_view field) {
  return fmt::format("source/{}/{}", source.text(), field);
}

// The bar cannot occur in either half, so the pair stays unambiguous: "ab" and "c" give ab|c, "a"
// and "bc" give a|bc.
std::string alias_key(std::string_view model, std::string_view serial) {
  return fmt::format("{}|{}", alias_half(model), alias_half(serial));
}

bool person_added(const state::State& state, const ids::PersonId& person) {
  return state.contains(state::keys::person(person, "added"));
}

}  // namespace qor_record::rules::other
