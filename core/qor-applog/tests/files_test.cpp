/*
 * Drives the log folder through real files in a temporary directory, from the names of day files
 * to appending, tidying and reading back. Days are plain day numbers, which the name functions
 * turn into a current file and a ".1" file for the same day. The writer tests share a manual clock
 * with `LogFiles`, so a pause ends or a day changes only when the test advances it. The tidy and
 * read-back tests pass day numbers directly or write the files themselves, and need no clock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "qor/applog/files.hpp"
#include "qor/applog/line.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

using namespace qor_applog;
namespace fs = std::filesystem;
using qor_testkit::read_file;
using qor_testkit::TempDir;

namespace {

// Repeats `fill` past the wanted size and then cuts it, so the file has exactly `bytes` bytes.
// With 0 it creates an empty file. `fill` must not be empty when `bytes` is above 0, or the loop
// would not end.
void write_file(const fs::path& p, std::size_t bytes, std::string_view fill = "x") {
  std::ofstream out(p, std::ios::binary);
  std::string s;
  while (s.size() < bytes) s += fill;
  s.resize(bytes);
  out << s;
}

// Integer division drops the time within the day, so all moments of one UTC day give the same
// number. The result is signed so that tests can subtract days from it.
std::int64_t day_of(std::uint64_t wall_ms) {
  return static_cast<std::int64_t>(wall_ms / kMsPerDay);
}

}  // namespace

// Reading a name is looser than writing one: a plus sign and missing zeros are accepted. The day
// is checked against 31 and not against the month's length, so 31 February 2025 rolls over by 31 -
// 28 = 3 days to 3 March. Dates before 1970 are refused. The flag is true for the day's current
// file and false for ".1".
TEST(LogFileNames, Recognised) {
  struct Case {
    std::string_view name;
    std::optional<DayOfName> want;
  };
  const auto march5 = days_from_civil(2025, 3, 5);
  const Case cases[] = {
      {"qor-2025-03-05.log", DayOfName{march5, true}},
      {"qor-2025-03-05.1.log", DayOfName{march5, false}},
      {"qor-+2025-3-+5.log", DayOfName{march5, true}},
      {"qor-2025-02-31.log", DayOfName{days_from_civil(2025, 3, 3), true}},
      {"qor-1969-12-31.log", std::nullopt},
      {"qor-2025-03-05-1.log", std::nullopt},
      {"qor-2025-13-05.log", std::nullopt},
      {"qor-2025-03-32.log", std::nullopt},
      {"qor-2025-03.log", std::nullopt},
      {"qor-2025--05.log", std::nullopt},
      {"running.marker", std::nullopt},
      {"qor-2025-03-05.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(day_of_name(c.name), c.want) << c.name;
  EXPECT_EQ(log_file_name(march5, true), "qor-2025-03-05.log");
  EXPECT_EQ(log_file_name(march5, false), "qor-2025-03-05.1.log");
}

TEST(LogFiles, DayFileNeverPassesHalfTheBudgetAndContinuesInDotOne) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared();
  const std::uint64_t budget = 1000;  // half: 500
  auto files = LogFiles::with_room(dir.path() / "logs", clock, budget);
  const std::string line = std::string(99, 'a') + "\n";  // 100 bytes
  const auto today = day_of(clock->wall_ms());
  const auto current = dir.path() / "logs" / log_file_name(today, true);
  const auto previous = dir.path() / "logs" / log_file_name(today, false);
  // Five lines of 100 bytes fill the half exactly, and the limit is inclusive, so nothing moves
  // yet. The next 2 bytes would make 502, so the full file becomes ".1" first.
  for (int i = 0; i < 5; ++i) files.append(line);
  EXPECT_EQ(fs::file_size(current), 500u);
  EXPECT_FALSE(fs::exists(previous));
  files.append("b\n");
  EXPECT_EQ(fs::file_size(previous), 500u);
  EXPECT_EQ(read_file(current), "b\n");
  // The file starts at 2 bytes, so four lines bring it to 402 and the fifth moves it aside. The 20
  // lines cross the limit four times, and the size is checked after each one.
  for (int i = 0; i < 20; ++i) {
    files.append(line);
    ASSERT_LE(fs::file_size(current), 500u);
  }
}

TEST(LogFiles, LineLargerThanHalfPausesTheLog) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared();
  // Half of this budget is 50 bytes, and the long line below has 61, so it would not fit even in
  // an empty file.
  auto files = LogFiles::with_room(dir.path(), clock, 100);
  const auto current = dir.path() / log_file_name(day_of(clock->wall_ms()), true);
  files.append("before\n");
  files.append(std::string(60, 'x') + "\n");  // never written; the day's file moved aside
  EXPECT_EQ(read_file(dir.path() / log_file_name(day_of(clock->wall_ms()), false)), "before\n");
  files.append("lost\n");  // within the 60 s pause
  EXPECT_EQ(read_file(current), "");
  clock->advance(std::chrono::seconds(61));
  files.append("back\n");
  EXPECT_EQ(read_file(current), "back\n");
}

TEST(LogFiles, OpenFailureRetriesAfterAMinute) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared();
  const auto blocker = dir.path() / "logs";
  write_file(blocker, 1);  // a file where the folder should be
  // A folder that cannot be made does not fail here or in `append`; the line is just lost.
  auto files = LogFiles::with_room(blocker, clock, kDefaultBudget);
  files.append("one\n");
  fs::remove(blocker);
  files.append("two\n");  // still within the pause
  EXPECT_FALSE(fs::exists(blocker));
  // Only the clock ends the pause; removing the blocker did not. The retry creates the folder, and
  // the file holds "three" alone, so lines from the pause are dropped and not kept for later.
  clock->advance(std::chrono::seconds(60) + std::chrono::milliseconds(1));
  files.append("three\n");
  EXPECT_EQ(read_file(blocker / log_file_name(day_of(clock->wall_ms()), true)), "three\n");
}

TEST(LogFiles, NewDayStartsANewFileAndTidies) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared();
  const auto today = day_of(clock->wall_ms());
  // Six days old at the first append, so still within the kept days; the advance below makes it
  // seven.
  write_file(dir.path() / log_file_name(today - 6, true), 10);
  write_file(dir.path() / "running.marker", 0);
  auto files = LogFiles::with_room(dir.path(), clock, kDefaultBudget);
  files.append("first\n");
  clock->advance(std::chrono::hours(24));
  files.append("second\n");
  EXPECT_EQ(read_file(dir.path() / log_file_name(today, true)), "first\n");
  EXPECT_EQ(read_file(dir.path() / log_file_name(today + 1, true)), "second\n");
  // 7 days before the new day: gone at the day change.
  EXPECT_FALSE(fs::exists(dir.path() / log_file_name(today - 6, true)));
  EXPECT_TRUE(fs::exists(dir.path() / "running.marker"));
}

TEST(LogTidy, RemovesOldDaysAndOldestFirstOverBudget) {
  TempDir dir;
  const std::int64_t today = 20000;
  const std::uint64_t budget = 1000;  // the others keep 500 bytes
  const auto p = [&](std::int64_t d, bool cur) { return dir.path() / log_file_name(d, cur); };
  write_file(p(today - 7, true), 1);     // 7 days: always removed
  // Within one day the ".1" file counts as older than the current one, so this file goes before
  // its neighbour of the same size.
  write_file(p(today - 3, false), 200);  // oldest within 7 days
  write_file(p(today - 3, true), 200);
  write_file(p(today - 1, true), 200);
  write_file(p(today, false), 50);
  write_file(p(today, true), 5000);  // today's current file does not count
  // A name that is not recognised as a log file is left alone, however old its date looks.
  write_file(dir.path() / "qor-1969-12-31.log", 10);
  write_file(dir.path() / "running.marker", 0);
  tidy_log_folder(dir.path(), today, budget);
  EXPECT_FALSE(fs::exists(p(today - 7, true)));
  EXPECT_FALSE(fs::exists(p(today - 3, false)));  // 650 > 500: the oldest goes
  EXPECT_TRUE(fs::exists(p(today - 3, true)));    // 450 <= 500 now
  EXPECT_TRUE(fs::exists(p(today - 1, true)));
  EXPECT_TRUE(fs::exists(p(today, false)));
  EXPECT_TRUE(fs::exists(p(today, true)));
  EXPECT_TRUE(fs::exists(dir.path() / "qor-1969-12-31.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "running.marker"));
}

TEST(LogTidy, TodaysPreviousFileGoesLastAndFutureDaysOnlyOverBudget) {
  TempDir dir;
  const std::int64_t today = 20000;
  const auto p = [&](std::int64_t d, bool cur) { return dir.path() / log_file_name(d, cur); };
  write_file(p(today + 30, true), 100);  // clock went back: kept while within budget
  tidy_log_folder(dir.path(), today, 1000);
  EXPECT_TRUE(fs::exists(p(today + 30, true)));
  write_file(p(today, false), 600);
  write_file(p(today - 1, true), 100);
  // The three files hold 600 + 100 + 100 = 800 bytes against a limit of 500. Dropping the other
  // days leaves 600, so today's ".1" must go too. Had it gone first, the remaining 200 would have
  // fitted and the other two files would have stayed.
  tidy_log_folder(dir.path(), today, 1000);
  EXPECT_FALSE(fs::exists(p(today - 1, true)));
  EXPECT_FALSE(fs::exists(p(today + 30, true)));
  EXPECT_FALSE(fs::exists(p(today, false)));  // still over alone
}

TEST(LastLines, NewestNonBlankLinesInFileOrder) {
  TempDir dir;
  const std::int64_t day = 20000;
  std::string older, newer_prev, newer;
  for (int i = 0; i < 200; ++i) older += "old " + std::to_string(i) + "\n";
  // Each entry ends in CR LF and is followed by a line of spaces. The CR must be stripped and the
  // blank line must not count.
  for (int i = 0; i < 100; ++i) newer_prev += "prev " + std::to_string(i) + "\r\n  \n";
  for (int i = 0; i < 100; ++i) newer += " new " + std::to_string(i) + " \n";
  newer += "bad \xff byte";  // no final line feed
  // Each temporary stream closes at the end of its statement, so the text is on disk before it is
  // read.
  std::ofstream(dir.path() / log_file_name(day, true)) << older;
  std::ofstream(dir.path() / log_file_name(day + 1, false)) << newer_prev;
  std::ofstream(dir.path() / log_file_name(day + 1, true)) << newer;
  std::ofstream(dir.path() / "running.marker") << "not a log\n";

  // Counted from the end: 101 lines from the newest file, 100 from its ".1", and so 99 from the
  // older day, "old 101" to "old 199". Spaces around a line are kept, and the invalid byte comes
  // back as U+FFFD.
  const auto lines = last_lines(dir.path(), 300);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "old 101");
  EXPECT_EQ(lines[98], "old 199");
  EXPECT_EQ(lines[99], "prev 0");
  EXPECT_EQ(lines[199], " new 0 ");
  EXPECT_EQ(lines[298], " new 99 ");
  EXPECT_EQ(lines.back(), "bad \xEF\xBF\xBD byte");
  EXPECT_TRUE(last_lines(dir.path() / "missing", 300).empty());
}

TEST(LogFiles, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared();
  auto files = LogFiles::with_room(dir.path(), clock, kDefaultBudget);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        files.append(fmt::format("thread {} line {} {}\n", t, i, std::string(50, 'a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  // The limit is far above the 8 * 200 = 1600 lines written, so a line split in two would show up
  // as a surplus.
  const auto lines = last_lines(dir.path(), 10000);
  ASSERT_EQ(lines.size(), 1600u);
  // One letter and 49 repeats of it make up the 50 characters. The letter must also belong to the
  // thread number, such as 'd' for thread 3, so a mix of two threads' lines fails.
  const std::regex whole("thread (\\d) line \\d+ ([a-h])\\2{49}");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
  }
}
