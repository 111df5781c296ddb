/*
 * Holds the file system rules and the date text used for drives. Two word tables decide which name
 * is recorded and how large a single file may be; the rest converts between day numbers counted
 * from 1970-01-01 and YYYY-MM-DD text. The two calendar functions are inverses, and parse_day()
 * depends on that when it prints its result and compares it with the input.
 */
#include "qor/roles/usb/fs_rules.hpp"

#include <array>

#include <fmt/format.h>

namespace qor_roles::usb {

namespace {

constexpr std::uint64_t kFatLimit = 4294967295;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian dates, counted in 400-year eras from 0000-03-01 so
// that the leap day falls at the end of each counted year.
Civil civil_from_days(std::int64_t z) {
  // 719468 days separate 0000-03-01 from 1970-01-01. Day 0 thus lands in era 4 with doe 135080,
  // yoe 369, doy 306 and mp 10, which is 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to get the floor: z = -1
  // gives -146097 / 146097, era -1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// There is no overflow check, as callers pass at most four characters.
std::optional<unsigned> digits(std::string_view text) {
  unsigned n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

}  // namespace

// The result points at a literal, so it may outlive word.
std::string_view record_fs(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kept = {"exfat", "ntfs",  "apfs", "hfsplus",
                                                           "ext4",  "btrfs", "xfs",  "fat32"};
  for (const auto k : kept) {
    if (k == word) return k;
  }
  return "other";
}

std::optional<std::uint64_t> max_file_bytes(std::string_view word) {
  static constexpr std::array<std::string_view, 8> unlimited = {
      "xfs", "ntfs", "refs", "apfs", "ext4", "exfat", "btrfs", "hfsplus"};
  for (const auto k : unlimited) {
    if (k == word) return std::nullopt;
  }
  // An unlisted word gets the FAT limit, the stricter answer.
  return kFatLimit;
}

std::string day_text(std::int64_t day) {
  // Far beyond any clock's reach; the bound keeps the era arithmetic exact.
  constexpr std::int64_t kBound = std::int64_t{1} << 50;
  if (day > kBound) day = kBound;
  if (day < -kBound) day = -kBound;
  const auto c = civil_from_days(day);
  if (c.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -c.year, c.month, c.day);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::optional<std::int64_t> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = digits(text.substr(0, 4));
  const auto m = digits(text.substr(5, 2));
  const auto d = digits(text.substr(8, 2));
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  const std::int64_t day = days_from_civil(*y, *m, *d);
  // A day past the month's end rolls over: 2023-02-30 becomes 2023-03-02, which prints differently
  // and is refused.
  if (day_text(day) != text) return std::nullopt;
  return day;
}

}  // namespace qor_roles::usb
