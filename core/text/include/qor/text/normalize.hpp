#pragma once

// Unicode normalisation forms (Unicode 15.0, through utf8proc). Ill-formed
// UTF-8 in the input reads as U+FFFD (see utf8.hpp); the result is always
// well-formed.
//
// Secret texts (a recovery phrase) pass through these functions: every
// intermediate copy is overwritten with zeros before it is freed and the
// result is allocated once at its final size, so the result is the only copy
// left, for the caller to wipe.

#include <string>
#include <string_view>

namespace qor_text {

// Normalization Form C: canonical decomposition, canonical reordering and
// canonical composition (Hangul syllables included).
std::string nfc(std::string_view text);

// Normalization Form KD: compatibility decomposition and canonical
// reordering, nothing composed.
std::string nfkd(std::string_view text);

}  // namespace qor_text
