#pragma once
// What a drive's file system is called in the family record, which file
// sizes it holds, and the names of the trash's day folders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor_roles::usb {

// The file-system word the record's drive entry carries: the listing's word
// when it is one of the known ones (byte for byte), else "other".
std::string_view record_fs(std::string_view listing_word);

// The largest file the drive can hold, judged by the word kept in
// mirror.json; none when there is no practical limit.
std::optional<std::uint64_t> max_file_bytes(std::string_view fs_word);

// Days since 1970-01-01 (negative before) as "YYYY-MM-DD", the year with
// at least four digits.
std::string day_text(std::int64_t day);

// The day of a text that `day_text` writes exactly so; none for any other.
std::optional<std::int64_t> parse_day(std::string_view text);

}  // namespace qor_roles::usb
