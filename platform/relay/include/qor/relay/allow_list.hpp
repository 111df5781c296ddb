#pragma once
// The relay's allow list: the devices whose keys may link, one device ID
// ("d" and 52 base32 characters) a line. Blank lines and lines whose first
// character other than a space is "#" are skipped; spaces around an ID are
// not part of it.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "qor/relay/frames.hpp"

namespace qor_relay {

// A list for more devices than a relay takes is no list: it is refused
// before it is read, rather than held in memory.
inline constexpr std::uintmax_t kAllowListMaxBytes = 4 << 20;

// The keys of the list, or the first fault with its line number.
std::expected<std::set<PublicKey>, std::string> parse_allow_list(std::string_view text);

// Reads and parses the file; blocking.
std::expected<std::set<PublicKey>, std::string> read_allow_list(const std::filesystem::path& file);

}  // namespace qor_relay
