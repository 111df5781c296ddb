#pragma once

#include <string>
#include <string_view>

#include <utf8proc.h>

namespace qor_text::detail {

bool is_ascii(std::string_view text);

// utf8proc_map over the text with the given options. Ill-formed input is
// made well-formed first (U+FFFD), so the mapping itself cannot fail.
std::string map(std::string_view text, int options);

}  // namespace qor_text::detail
