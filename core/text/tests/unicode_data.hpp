#pragma once

// Readers of the Unicode character database files that the conformance tests
// compare against (Debian package unicode-data).

#include <string>
#include <string_view>
#include <vector>

namespace qor_text::test {

inline constexpr std::string_view ucd_dir = "/usr/share/unicode";

// The lines of a file below ucd_dir; a ".bz2" file is decompressed through
// bzip2. An unreadable file fails the calling test.
std::vector<std::string> ucd_lines(std::string_view relative_path);

// The data fields of a line (before "#", split at ";", trimmed); empty for a
// comment or blank line.
std::vector<std::string> fields(std::string_view line);

// "0041 0301" as scalar values, then as UTF-8.
std::u32string parse_scalars(std::string_view hex_list);
std::string parse_utf8(std::string_view hex_list);

// Every code point of the file's ranges whose property field equals `name`.
std::vector<bool> property_set(std::string_view relative_path, std::string_view name);

// Every Unicode scalar value (surrogates excluded).
std::vector<char32_t> all_scalars();

}  // namespace qor_text::test
