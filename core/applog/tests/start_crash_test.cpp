#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "qor/applog/crash.hpp"
#include "qor/applog/files.hpp"
#include "qor/applog/start.hpp"
#include "qor/applog/startup.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/temp_dir.hpp"

using namespace qor_applog;
namespace fs = std::filesystem;
using qor_testkit::TempDir;

// The sink is process-wide and stays, so one test covers the whole life of
// a started log: first line, filtering, scrubbing, the crash marker and the
// refused second start.
TEST(AppLog, StartsOnceAndWritesScrubbedLines) {
  TempDir dir;
  auto clock = qor_clock::ManualClock::shared(1741183629000);  // 2025-03-05 14:07:09Z
  const auto logs = dir.path() / "logs";
  startup::mark("main was entered", 3);
  startup::mark("the app's context was made", 41);
  ASSERT_TRUE(start_with_build(logs, clock, kDefaultBudget, "ab-c.1_2345678901234567"));

  info("qor_test_event", "hidden");
  info("other_lib", "hidden");
  debug("qor_index", "hidden");
  warn("qor_index::fsx", "copied IMG_0001.JPG", {text("path", "/home/anna/x.jpg")});
  startup::flush("qor_desktop::startup_trace");
  startup::flush("qor_desktop::startup_trace");  // nothing left to write

  // Crash marker: the first start finds none, a run without end_run is told
  // once at the next start.
  EXPECT_FALSE(crash::begin_run(logs));
  EXPECT_FALSE(crash::take_notice());
  EXPECT_TRUE(fs::exists(logs / crash::kMarkerName));
  EXPECT_TRUE(crash::begin_run(logs));
  EXPECT_TRUE(crash::take_notice());
  EXPECT_FALSE(crash::take_notice());
  crash::end_run(logs);
  EXPECT_FALSE(fs::exists(logs / crash::kMarkerName));
  crash::end_run(logs);  // a missing marker is fine
  EXPECT_FALSE(crash::begin_run(logs));
  EXPECT_FALSE(crash::take_notice());

  EXPECT_FALSE(start(dir.path() / "other", clock, kDefaultBudget));
  EXPECT_FALSE(fs::exists(dir.path() / "other"));

  const auto lines = last_lines(logs, 300);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "2025-03-05 14:07:09Z  INFO qor_applog: the log starts version=\"1.1.0\" "
            "build=abc1234567890123");
  EXPECT_EQ(lines[1], "2025-03-05 14:07:09Z  WARN qor_index::fsx: copied <file> path=\"<path>\"");
  EXPECT_EQ(
      lines[2],
      "2025-03-05 14:07:09Z  INFO qor_desktop::startup_trace: main was entered since_start_ms=3");
  EXPECT_EQ(lines[3],
            "2025-03-05 14:07:09Z  INFO qor_desktop::startup_trace: the app's context was made "
            "since_start_ms=41");
  EXPECT_EQ(lines[4],
            "2025-03-05 14:07:09Z  WARN qor_applog::crash: the app stopped unexpectedly last time "
            "(its run marker was still there at this start)");
}

TEST(CrashMarker, AFolderInThePlaceOfTheMarkerCountsAsFound) {
  TempDir dir;
  fs::create_directories(dir.path() / crash::kMarkerName);
  EXPECT_TRUE(crash::begin_run(dir.path()));
  EXPECT_TRUE(crash::begin_run(dir.path()));
  crash::end_run(dir.path());  // cannot remove a folder this way; ignored
  EXPECT_TRUE(crash::begin_run(dir.path()));
  EXPECT_TRUE(crash::take_notice());
  EXPECT_FALSE(crash::take_notice());
}

// The hook runs in the process that fails, so the line must already be on
// disk when the previous handler ends the process. The log starts once a
// process, so these run where no other suite has started it (ALONE in the
// module's CMakeLists).
TEST(AppLogDeath, AnUnexpectedStopIsLoggedBeforeTheProcessEnds) {
  ASSERT_FALSE(has_default_sink()) << "another suite of this process started the log: ctest "
                                      "runs AppLogDeath in a process of its own";
  TempDir dir;
  const auto logs = dir.path() / "logs";
  auto clock = qor_clock::ManualClock::shared(1741183629000);  // 2025-03-05 14:07:09Z
  EXPECT_DEATH(
      {
        start(logs, clock, kDefaultBudget);
        std::terminate();
      },
      "");
  const auto lines = last_lines(logs, 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "2025-03-05 14:07:09Z ERROR qor_applog: a part of the app stopped on an unexpected "
            "error (a panic)");
}

// An exception nobody caught names its type and text, scrubbed as any line.
TEST(AppLogDeath, AnUncaughtExceptionIsNamedWithItsTypeAndText) {
  ASSERT_FALSE(has_default_sink()) << "another suite of this process started the log: ctest "
                                      "runs AppLogDeath in a process of its own";
  TempDir dir;
  const auto logs = dir.path() / "logs";
  auto clock = qor_clock::ManualClock::shared(1741183629000);  // 2025-03-05 14:07:09Z
  EXPECT_DEATH(
      {
        start(logs, clock, kDefaultBudget);
        std::thread([] {
          throw std::filesystem::filesystem_error(
              "cannot copy", "/home/ada/Photos/Ada/IMG_0001.jpg",
              std::make_error_code(std::errc::no_space_on_device));
        }).join();
      },
      "");
  const auto lines = last_lines(logs, 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "2025-03-05 14:07:09Z ERROR qor_applog: a part of the app stopped on an unexpected "
            "error (a panic) kind=\"std::filesystem::filesystem_error\" cause=\"filesystem error: "
            "cannot copy: No space left on device [<path>\"");
}
