#pragma once
// The query string as routes read it: handed over undecoded and whole, and
// decoded one parameter at a time. Decoding never fails: a "%" without two
// hex digits stays literal and bytes that are not UTF-8 become U+FFFD.
// Path segments that name something are read strictly instead.
//
// A request without "?" and one with a lone "?" read alike: every
// parameter is absent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_api::query {

using Pair = std::pair<std::string, std::string>;

// "+" is a space, "%XX" the byte XX; the bytes then read as UTF-8.
std::string decode(std::string_view piece);

// Pieces between "&" (empty ones skipped), split at their first "=" (none:
// the value is ""), key and value decoded apart, in order of appearance.
std::vector<Pair> pairs(std::string_view raw);

// The value of the first pair whose decoded key is exactly `name`.
std::optional<std::string> get(std::string_view raw, std::string_view name);
// The values of every such pair, in order, repeats kept.
std::vector<std::string> get_all(std::string_view raw, std::string_view name);

// A `{name}` segment of a path: "%XX" is the byte XX and everything else,
// "+" too, stands for itself. It refuses rather than repairs, so that an
// identifier is never guessed: none for a "%" without two hex digits or
// bytes that are not UTF-8.
std::optional<std::string> segment(std::string_view raw);

// Strict unsigned reading: an optional single "+", then decimal digits only,
// within 64 bits.
std::optional<std::uint64_t> unsigned_of(std::string_view text);

}  // namespace qor_api::query
