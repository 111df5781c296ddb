// The first-screen watchdog and the recovery of a stopped page, on the test
// clock.

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/desktop/shell/first_screen.hpp"
#include "qor/desktop/shell/recovery.hpp"
#include "qor/testkit/log_capture.hpp"

namespace {

using namespace qor_desktop::shell;
using Step = FirstScreenWatch::Step;
using namespace std::chrono_literals;

struct Watched {
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  // Steps 500 ms at a time until something other than waiting happens;
  // gives that step and the time it took.
  std::pair<Step, std::chrono::milliseconds> run(FirstScreenWatch& w, bool visible = true,
                                                 std::chrono::milliseconds limit = 120s) {
    for (std::chrono::milliseconds t{0}; t < limit; t += kWatchStep) {
      clock->advance(kWatchStep);
      const auto s = w.look(clock->monotonic(), true, visible, false);
      if (s != Step::wait) return {s, t + kWatchStep};
    }
    return {Step::wait, limit};
  }
};

TEST(FirstScreenWatch, ReloadThenRemakeThenTheLastWarning) {
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  Watched t;
  FirstScreenWatch first(t.clock->monotonic(), false);
  EXPECT_EQ(t.run(first), std::make_pair(Step::reload, std::chrono::milliseconds(15s)));
  EXPECT_EQ(t.run(first), std::make_pair(Step::remake, std::chrono::milliseconds(15s)));
  // The window made by the watchdog gets its last 15 s.
  FirstScreenWatch second(t.clock->monotonic(), true);
  EXPECT_EQ(t.run(second), std::make_pair(Step::end, std::chrono::milliseconds(15s)));
  for (auto text :
       {"the page has not reported a first screen after 15 s: it is reloaded",
        "the page has not reported a first screen after 30 s: the window is made again",
        "the page has still not reported a first screen after 45 s; nothing more is done"}) {
    EXPECT_EQ(log.with_message(text).size(), 1u) << text;
  }
}

TEST(FirstScreenWatch, HiddenTimeDoesNotCountAndADrawnPageEndsIt) {
  Watched t;
  FirstScreenWatch w(t.clock->monotonic(), false);
  EXPECT_EQ(t.run(w, true, 10s).first, Step::wait);
  EXPECT_EQ(t.run(w, false, 60s).first, Step::wait);  // an hour hidden would do the same
  // The count starts again when it shows: 15 s more of visible time.
  EXPECT_EQ(t.run(w), std::make_pair(Step::reload, std::chrono::milliseconds(15s)));
  t.clock->advance(1s);
  EXPECT_EQ(w.look(t.clock->monotonic(), true, true, true), Step::end);
  EXPECT_EQ(w.look(t.clock->monotonic(), false, true, false), Step::end);
}

TEST(Recovery, ReloadIgnoreGiveUpOnceThenReloadAfterAMinute) {
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  auto clock = qor_clock::ManualClock::shared();
  Recovery r(clock);
  int reloads = 0;
  auto reload = [&]() -> std::optional<std::string> {
    ++reloads;
    return std::nullopt;
  };
  EXPECT_EQ(r.stopped(reload), Action::Reload);
  clock->advance(1s);
  EXPECT_EQ(r.stopped(reload), Action::Ignore);
  clock->advance(9s);  // 10 s after the reload
  EXPECT_EQ(r.stopped(reload), Action::GiveUp);
  clock->advance(20s);
  EXPECT_EQ(r.stopped(reload), Action::Ignore);
  clock->advance(30s);  // 60 s after the reload, counted from it and not from the last stop
  EXPECT_EQ(r.stopped(reload), Action::Reload);
  clock->advance(5s);
  EXPECT_EQ(r.stopped(reload), Action::GiveUp);
  EXPECT_EQ(reloads, 2);
  const auto lines = log.with_message("the web content process stopped");
  std::vector<std::string> actions;
  for (const auto& e : lines) actions.push_back(e.fields.at("action"));
  EXPECT_EQ(actions,
            (std::vector<std::string>{"Reload", "Ignore", "GiveUp", "Ignore", "Reload", "GiveUp"}));

  // A reload that could not be asked for is logged and still counts.
  Recovery failing(clock);
  EXPECT_EQ(failing.stopped([] { return std::optional<std::string>("the window is gone"); }),
            Action::Reload);
  const auto failed = log.with_message("the page could not be reloaded");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("error"), "the window is gone");
}

}  // namespace
