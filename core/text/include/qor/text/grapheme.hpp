#pragma once

// Extended grapheme clusters (Unicode Standard Annex #29, Unicode 15.0):
// what a reader sees as one character, such as a letter with its accents, a
// flag or a family emoji joined by zero-width joiners. Texts are only ever
// cut between two clusters.

#include <cstddef>
#include <string_view>
#include <vector>

namespace qor_text {

// Byte offset of the end of the cluster that starts at byte `start`, which
// must be the start of the text or the end of an earlier cluster. Gives
// text.size() when `start` is at or past the end.
std::size_t grapheme_end(std::string_view text, std::size_t start);

// The text split into its clusters, in order.
std::vector<std::string_view> graphemes(std::string_view text);

}  // namespace qor_text
