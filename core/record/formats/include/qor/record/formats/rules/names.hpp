#pragma once
// Text checks and the one normalisation of names shared by the entry rules
// and the writers of entry bodies. Names typed on one device are compared
// and keyed on every other, so all of them pass through `clean_name` before
// they are written. Lengths are counted in Unicode scalar values.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor_record::rules {

// NFC, then White_Space removed at both ends. Nothing else changes: inner
// spaces, control characters, case and punctuation stay. May be empty.
std::string clean_name(std::string_view text);

// A camera's make: control characters (below U+0020, U+007F..U+009F)
// dropped, `clean_name`, the first 64 characters, ends trimmed again; none
// when nothing remains.
std::optional<std::string> clean_make(std::string_view text);

// Whether a make as written is acceptable: 1 to 64 characters after
// `clean_name` and no control character at all.
bool make_is_valid(std::string_view text);

// Accepts a text whose `clean_name` has 1 to `max` characters; otherwise
// "{field}: {n} characters, allowed 1 to {max}".
std::expected<void, std::string> check_name_len(std::string_view text, std::size_t max,
                                                std::string_view field);

// Accepts an album ID of at most 128 ASCII bytes beginning with "alb:".
std::expected<void, std::string> check_album_id(std::string_view id);

}  // namespace qor_record::rules
