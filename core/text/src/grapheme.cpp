/*
 * Splits text into grapheme clusters: graphemes() calls grapheme_end() again and again, each time
 * from the end of the cluster before.
 */
#include "qor/text/grapheme.hpp"

#include <utf8proc.h>

#include "qor/text/utf8.hpp"

namespace qor_text {

std::size_t grapheme_end(std::string_view text, std::size_t start) {
  if (start >= text.size()) return text.size();
  Decoded prev = decode_at(text, start);
  // The first scalar always belongs to the cluster, so the end lies past `start` and the loop in
  // graphemes() advances each time.
  std::size_t pos = start + prev.length;
  // The break state (regional indicator pairs, emoji ZWJ sequences) starts
  // fresh at a cluster boundary.
  utf8proc_int32_t state = 0;
  while (pos < text.size()) {
    const Decoded next = decode_at(text, pos);
    // Only neighbouring scalars are compared; what came earlier in the cluster is carried in
    // `state`.
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev.scalar),
                                         static_cast<utf8proc_int32_t>(next.scalar), &state)) {
      break;
    }
    pos += next.length;
    prev = next;
  }
  return pos;
}

std::vector<std::string_view> graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = grapheme_end(text, pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace qor_text
