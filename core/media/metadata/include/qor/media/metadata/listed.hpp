#pragma once
// Which files the library counts as media by their name and place.
//
// The library folder holds the family's photos among whatever else people
// keep there. A file is a candidate only when its ending is one of the
// listed ones and its path may hold media at all (not hidden, not inside
// the album copies, not a system's folder settings file). The content test
// of head.hpp then confirms or refutes the name.
//
// All functions are pure and accept any text.

#include <optional>
#include <span>
#include <string_view>

namespace qor_media::metadata {

// The 43 lower-case endings, without dots: photos, then videos, then camera
// RAW, each group in a fixed order that callers may show as it is.
std::span<const std::string_view> listed_extensions();

// Whether the last "/"-separated component ends in a listed ending (ASCII
// case ignored). A name that is only a dot and an ending counts.
bool has_listed_ending(std::string_view path);

// Whether a path relative to the library folder may hold a media file:
// no empty component, none starting with ".", nothing below a top-level
// "Albums" (by name key), and no "desktop.ini" or "thumbs.db".
bool name_is_allowed(std::string_view rel_path);

// The camera RAW table's own entry equal to `ending`, compared exactly
// (callers lower-case first).
std::optional<std::string_view> raw_format(std::string_view ending);

}  // namespace qor_media::metadata
