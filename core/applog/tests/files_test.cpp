/*
 * Drives the log folder code against temporary folders and a manual clock, so day changes and
 * pauses need no real waiting. The LogFiles tests append lines and read the folder back, finding
 * each file through log_file_name and the clock's day. The tidy tests pass the day as a plain
 * number and plant files by name and size. The last tests check modes, links and ownership on the
 * real file system.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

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

// The repeated fill is cut to the exact size. Zero bytes makes an empty file; a larger size needs
// a non-empty fill, or the loop never ends.
void write_file(const fs::path& p, std::size_t bytes, std::string_view fill = "x") {
  std::ofstream out(p, std::ios::binary);
  std::string s;
  while (s.size() < bytes) s += fill;
  s.resize(bytes);
  out << s;
}

std::int64_t day_of(std::uint64_t wall_ms) {
  return static_cast<std::int64_t>(wall_ms / kMsPerDay);
}

}  // namespace

TEST(LogFileNames, Recognised) {
  struct Case {
    std::string_view name;
    std::optional<DayOfName> want;
  };
  const auto march5 = days_from_civil(2025, 3, 5);
  // The flag is true for a day's current file and false for its `.1` file. Numbers may carry a
  // plus sign or lack a leading zero, and day 31 is taken even in February: with 28 days in that
  // month of 2025, it runs over to March 3. Month 13, day 32 and a day before 1970 make the name
  // no log name.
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
  // Five lines of 100 bytes land exactly on the limit, which is still allowed.
  for (int i = 0; i < 5; ++i) files.append(line);
  EXPECT_EQ(fs::file_size(current), 500u);
  EXPECT_FALSE(fs::exists(previous));
  // This would make 502 bytes, so the full file becomes `.1` and these two bytes start a new one.
  files.append("b\n");
  EXPECT_EQ(fs::file_size(previous), 500u);
  EXPECT_EQ(read_file(current), "b\n");
  // From 2 bytes, four lines reach 402 and a fifth would make 502, so the file moves aside again
  // within this loop, before the limit is passed.
  for (int i = 0; i < 20; ++i) {
    files.append(line);
    ASSERT_LE(fs::file_size(current), 500u);
  }
}

TEST(LogFiles, LineLargerThanHalfPausesTheLog) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared();
  // Half of 100 is 50, so the line of 61 bytes below does not fit even into an empty file.
  auto files = LogFiles::with_room(dir.path(), clock, 100);
  const auto current = dir.path() / log_file_name(day_of(clock->wall_ms()), true);
  files.append("before\n");
  files.append(std::string(60, 'x') + "\n");  // never written; the day's file moved aside
  EXPECT_EQ(read_file(dir.path() / log_file_name(day_of(clock->wall_ms()), false)), "before\n");
  files.append("lost\n");  // within the 60 s pause
  EXPECT_EQ(read_file(current), "");
  // One second past the pause; the next append takes up writing by itself, with no call to resume.
  clock->advance(std::chrono::seconds(61));
  files.append("back\n");
  EXPECT_EQ(read_file(current), "back\n");
}

TEST(LogFiles, OpenFailureRetriesAfterAMinute) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared();
  const auto blocker = dir.path() / "logs";
  write_file(blocker, 1);  // a file where the folder should be
  auto files = LogFiles::with_room(blocker, clock, kDefaultBudget);
  files.append("one\n");
  fs::remove(blocker);
  files.append("two\n");  // still within the pause
  // Nothing blocks the path any more, so an append that had tried again would have made the
  // folder.
  EXPECT_FALSE(fs::exists(blocker));
  clock->advance(std::chrono::seconds(60) + std::chrono::milliseconds(1));
  files.append("three\n");
  EXPECT_EQ(read_file(blocker / log_file_name(day_of(clock->wall_ms()), true)), "three\n");
}

TEST(LogFiles, NewDayStartsANewFileAndTidies) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared();
  const auto today = day_of(clock->wall_ms());
  // Six days old at the start, so within the days kept; the day change makes it seven.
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
  // These three and today's `.1` file make 3 * 200 + 50 = 650 bytes. Within one day the `.1` file
  // holds the older lines, so it goes before the current one.
  write_file(p(today - 3, false), 200);  // oldest within 7 days
  write_file(p(today - 3, true), 200);
  write_file(p(today - 1, true), 200);
  write_file(p(today, false), 50);
  write_file(p(today, true), 5000);  // today's current file does not count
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
  // The files now hold 100 + 600 + 100 = 800 bytes against 500. Removing yesterday leaves 700 and
  // the future day 600, so today's `.1` file must go too. Had it gone earlier, at most 200 bytes
  // would be left and another file would have stayed, so finding all three gone also proves the
  // order.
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
  // The carriage return must be taken off, and the line of spaces after each one must not count.
  for (int i = 0; i < 100; ++i) newer_prev += "prev " + std::to_string(i) + "\r\n  \n";
  for (int i = 0; i < 100; ++i) newer += " new " + std::to_string(i) + " \n";
  newer += "bad \xff byte";  // no final line feed
  std::ofstream(dir.path() / log_file_name(day, true)) << older;
  std::ofstream(dir.path() / log_file_name(day + 1, false)) << newer_prev;
  std::ofstream(dir.path() / log_file_name(day + 1, true)) << newer;
  std::ofstream(dir.path() / "running.marker") << "not a log\n";

  // Counted from the end: 101 lines of the newest file and 100 of the `.1` file before it leave
  // room for 99 old ones, `old 101` to `old 199`.
  const auto lines = last_lines(dir.path(), 300);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "old 101");
  EXPECT_EQ(lines[98], "old 199");
  EXPECT_EQ(lines[99], "prev 0");
  // Spaces around the text are kept.
  EXPECT_EQ(lines[199], " new 0 ");
  EXPECT_EQ(lines[298], " new 99 ");
  // A byte that is not valid UTF-8 comes back as U+FFFD, and the last line counts even without a
  // line feed.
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
  // The limit is above the 1600 lines written, so a lost or doubled line shows in the count.
  const auto lines = last_lines(dir.path(), 10000);
  ASSERT_EQ(lines.size(), 1600u);
  // One letter and 49 repeats of it make up the 50, so a line mixed from two threads does not
  // match.
  const std::regex whole("thread (\\d) line \\d+ ([a-h])\\2{49}");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    // Thread 3 must carry the letter `d`: number and letter have to come from the same append.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
  }
}

namespace {

// Looks at the entry itself, not at what a link points to. A failed lstat gives 01000, which
// equals neither 0700 nor 0600, so a missing file fails the check instead of passing it.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
}

}  // namespace

TEST(LogFiles, FoldersAndFilesAreThisUsersAloneWhateverTheUmask) {
  TempDir dir("qor-applog-private");
  auto clock = qor_clock::ManualClock::shared();
  const fs::path logs = dir.path() / "app" / "logs";
  // With no mask, the modes seen below come from the log code alone. The mask belongs to the whole
  // process, so it is put back right after the append.
  const mode_t old = ::umask(0);
  LogFiles::with_room(logs, clock, kDefaultBudget).append("one\n");
  ::umask(old);
  EXPECT_EQ(mode_of(dir.path() / "app"), 0700u);
  EXPECT_EQ(mode_of(logs), 0700u);
  const fs::path today = logs / log_file_name(day_of(clock->wall_ms()), true);
  EXPECT_EQ(mode_of(today), 0600u);
  EXPECT_EQ(read_file(today), "one\n");

  // A file and folder left open by an older run are closed to others.
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(today.c_str(), 0644), 0);
  // A second LogFiles on the same folder must tighten the modes of what it finds and append to the
  // day's file, not start it afresh.
  LogFiles::with_room(logs, clock, kDefaultBudget).append("two\n");
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(today), 0600u);
  EXPECT_EQ(read_file(today), "one\ntwo\n");
}

TEST(LogFiles, NothingIsWrittenThroughALinkOrIntoAnotherUsersFolder) {
  auto clock = qor_clock::ManualClock::shared();
  const std::string day_name = log_file_name(day_of(clock->wall_ms()), true);
  struct Case {
    std::string name;
    // Plants something in `logs` (not yet made) and names the file that
    // must stay as it is.
    std::function<std::optional<fs::path>(const fs::path& logs, const fs::path& outside)> plant;
  };
  const std::vector<Case> cases{
      {"a link at the day's file name",
       [&](const fs::path& logs, const fs::path& outside) -> std::optional<fs::path> {
         fs::create_directories(logs);
         write_file(outside / "victim", 5);
         fs::create_symlink(outside / "victim", logs / day_name);
         return outside / "victim";
       }},
      {"a link in place of the folder",
       [&](const fs::path& logs, const fs::path& outside) -> std::optional<fs::path> {
         // The day's file would appear in `outside` if the link were followed, so that is the path
         // watched.
         fs::create_directory_symlink(outside, logs);
         return outside / day_name;
       }},
      {"another user's folder",
       [&](const fs::path& logs, const fs::path&) -> std::optional<fs::path> {
         fs::create_directories(logs);
         // Only root can give the folder away; without that the case reports itself as skipped by
         // returning no path.
         if (::geteuid() != 0 || ::chown(logs.c_str(), 65534, 65534) != 0) return std::nullopt;
         return logs / day_name;
       }},
  };
  for (const auto& k : cases) {
    TempDir dir("qor-applog-planted");
    const fs::path logs = dir.path() / "logs";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    auto untouched = k.plant(logs, outside);
    if (!untouched) {
      std::printf("skipped (needs root to give a folder away): %s\n", k.name.c_str());
      continue;
    }
    // Covers both kinds of case: the victim file must keep its five bytes, and a path that did not
    // exist must not come into being.
    const bool existed = fs::exists(*untouched);
    const std::string before = existed ? read_file(*untouched) : "";
    LogFiles::with_room(logs, clock, kDefaultBudget).append("secret\n");
    EXPECT_EQ(fs::exists(*untouched), existed) << k.name;
    if (existed) {
      EXPECT_EQ(read_file(*untouched), before) << k.name;
    }
  }
}
