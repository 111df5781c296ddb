#pragma once

// Character properties of Unicode 15.0.

#include <string_view>

namespace qor_text {

// The Unicode version every function of this module follows, "15.0.0".
std::string_view unicode_version();

bool is_white_space(char32_t c);     // White_Space (PropList.txt)
bool is_alphabetic(char32_t c);      // Alphabetic (DerivedCoreProperties.txt)
bool is_numeric(char32_t c);         // general category Nd, Nl or No
bool is_cased(char32_t c);           // Cased
bool is_case_ignorable(char32_t c);  // Case_Ignorable

// The text without White_Space characters at either end (a view into it).
std::string_view trim_white_space(std::string_view text);

}  // namespace qor_text
