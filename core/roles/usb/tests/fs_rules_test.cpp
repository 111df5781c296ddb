/*
 * Checks the pure rules on file system words and calendar days. The first test covers which words
 * go into the record and which carry a file size limit. The other two cover day_text and
 * parse_day, first on fixed edge dates and then against an outside calendar, with each day
 * converted to text and back.
 */
#include "qor/roles/usb/fs_rules.hpp"

#include <gtest/gtest.h>

#include <random>

#include "qor/testkit/command.hpp"

namespace {

using namespace qor_roles::usb;

TEST(FsRules, RecordWordAndSizeLimit) {
  EXPECT_EQ(record_fs("APFS"), "other");
  EXPECT_EQ(record_fs("refs"), "other");
  EXPECT_EQ(record_fs("hfsplus"), "hfsplus");
  EXPECT_EQ(record_fs("fat32"), "fat32");
  EXPECT_EQ(record_fs(""), "other");
  for (const char* w : {"exfat", "ntfs", "apfs", "hfsplus", "ext4", "btrfs", "xfs", "refs"})
    EXPECT_EQ(max_file_bytes(w), std::nullopt) << w;
  // 4294967295 is 2^32 - 1, the FAT32 limit. Unknown words get it too, and "EXFAT" is unknown
  // because matching is case-sensitive.
  for (const char* w : {"fat32", "other", "", "EXFAT"})
    EXPECT_EQ(max_file_bytes(w), 4294967295u) << w;
}

TEST(FsRules, DayTextAndStrictParse) {
  EXPECT_EQ(day_text(0), "1970-01-01");
  EXPECT_EQ(day_text(-1), "1969-12-31");
  EXPECT_EQ(day_text(19723), "2024-01-01");
  EXPECT_EQ(day_text(-719162), "0001-01-01");
  EXPECT_EQ(day_text(2932896), "9999-12-31");
  // Day 19723 is 2024-01-01; 31 days of January and 28 more give 19782.
  EXPECT_EQ(parse_day("2024-02-29"), 19782);
  EXPECT_EQ(parse_day("0001-01-01"), -719162);
  for (const char* bad :
       {"2023-02-29", "2024-2-29", "2024-02-29 ", "2024/02/29", "2023-02-30", "2024-13-01",
        "2024-00-10", "2024-01-00", "+024-01-01", "2024-01-+1", "", "12345-01-01", "2024-1-001"})
    EXPECT_EQ(parse_day(bad), std::nullopt) << bad;
}

// GNU date as the independent calendar, on days drawn over the whole
// four-digit range.
TEST(FsRules, DayTextMatchesGnuDate) {
  // The fixed seed draws the same days on each run with the same library, so a failure can be
  // repeated.
  std::mt19937_64 rng(131);
  std::uniform_int_distribution<std::int64_t> pick(-719162, 2932896);
  std::vector<std::int64_t> days{-719162, -1, 0, 11016, 19782, 2932896};
  for (int i = 0; i < 200; ++i) days.push_back(pick(rng));
  std::string script;
  for (const auto d : days)
    script += "date -u -d '1970-01-01 " + std::string(d >= 0 ? "+" : "") + std::to_string(d) +
              " days' +%F;";
  const auto r = qor_testkit::run_command(script);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (const auto d : days) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(day_text(d), line) << d;
    EXPECT_EQ(parse_day(line), d) << line;
  }
}

}  // namespace
