#pragma once

// Locale-independent case operations of Unicode 15.0. Ill-formed UTF-8 in
// the input reads as U+FFFD (see utf8.hpp).
//
// Secret texts (a recovery phrase) pass through these functions: every
// intermediate copy is overwritten with zeros before it is freed and the
// result is allocated once at its final size, so the result is the only copy
// left, for the caller to wipe.

#include <string>
#include <string_view>

namespace qor_text {

// Default case folding with the full mappings (status C and F of
// CaseFolding.txt): "Straße" and "STRASSE" both give "strasse", U+0130 gives
// "i" followed by U+0307. The result is not normalised again, so folding an
// NFC text may give a text that is not in NFC.
std::string case_fold(std::string_view text);

// The full lower-case mapping: UnicodeData's simple mappings, overridden by
// the unconditional entries of SpecialCasing.txt (U+0130 becomes two
// characters), and the one condition that depends on no language: a capital
// sigma at the end of a word becomes the final form U+03C2 (Final_Sigma, as
// defined in section 3.13 of the Unicode Standard), otherwise U+03C3. The
// language-specific rules (Lithuanian, Turkish, Azeri) are not applied.
std::string to_lower(std::string_view text);

}  // namespace qor_text
