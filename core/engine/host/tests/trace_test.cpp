/*
 * Checks that start-up marks stay unwritten until the flush, then come out in order with the times
 * at which they were made, followed by a line logged directly. The log capture is shared, so it is
 * cleared before use.
 */
#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/engine/host/startup_trace.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_engine::startup_trace {
namespace {

using namespace std::chrono_literals;

TEST(StartupTrace, HeldMarksAreWrittenInOrderWithTheirOwnTimes) {
  auto& logs = qor_testkit::LogCapture::get();
  logs.clear();
  qor_clock::ManualClock clock;
  const std::string marks[] = {"main was entered", "the single-copy check was done",
                               "the app's context was made", "the second-start socket listens"};
  std::vector<std::uint64_t> times;
  for (const auto& m : marks) {
    times.push_back(clock.monotonic().millis_since(qor_clock::MonoTime::zero()));
    mark(clock, m);
    // The 7 ms steps give every mark a different time, and the extra second later sets the flush
    // apart from them all.
    clock.advance(7ms);
  }
  clock.advance(1s);
  EXPECT_TRUE(logs.all().empty()) << "marks are held until the flush";

  flush();
  log_since_start(clock, "the engine host is ready; the app is being built");
  const auto all = logs.all();
  // Four marks and the one direct line.
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].target, "qor_desktop::startup_trace");
    EXPECT_EQ(all[i].message, marks[i]);
    EXPECT_EQ(all[i].fields.at("since_start_ms"), std::to_string(times[i]));
  }
  EXPECT_EQ(all[4].target, "qor_desktop::shell");
  EXPECT_EQ(all[4].fields.at("since_start_ms"),
            std::to_string(clock.monotonic().millis_since(qor_clock::MonoTime::zero())));

  // Cleared so that a mark written twice would show.
  logs.clear();
  flush();
  EXPECT_TRUE(logs.all().empty()) << "a second flush writes nothing";
}

}  // namespace
}  // namespace qor_engine::startup_trace
