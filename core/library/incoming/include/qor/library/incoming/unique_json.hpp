#pragma once
// JSON read from files anyone can edit, where a key given twice must not
// pass: the usual reader keeps the last of two equal keys without a word,
// so the same bytes could mean one thing to us and another to a person
// reading them. Any object, at any depth, with a repeated key is refused.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor_library::incoming {

// The one JSON value of the text (white space around it allowed), or none
// when the text is not JSON, holds a NUL byte, or repeats a key.
std::optional<nlohmann::json> parse_unique_keys(std::string_view text);

}  // namespace qor_library::incoming
