#pragma once
// Keeps the names of files and of the people in them, paths, pairing links
// and recovery words out of the app log. Runs over every line before it is
// written; linear in the line with small bounded look-backs.

#include <string>
#include <string_view>

namespace qor_applog {

// The whole line (without or with one final line feed, which is kept).
std::string scrub_line(std::string_view line);

// A full stop that is not the first byte, followed by one of the photo,
// video and working-file extensions of the library (any ASCII case).
bool looks_like_file_name(std::string_view text);
// A full stop that is not the first byte, followed by one to five ASCII
// letters and digits with at least one letter.
bool ends_like_file_name(std::string_view text);
// The first character is an upper-case letter or a numeric character.
bool starts_like_a_name(std::string_view text);

}  // namespace qor_applog
