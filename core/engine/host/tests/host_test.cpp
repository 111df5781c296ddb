/*
 * Checks how the engine host stops, which exit code follows and how the process is ended when the
 * application does not go. A fake engine waits for its stop and then for a gate, so a test picks
 * the moment and the manner of the end. Limits run on a manual clock that moves when a test
 * advances it. The short real sleeps let tasks and threads reach their waits first, because time
 * advanced before a wait begins would not count towards it.
 */
#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include "qor/async/notify.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/engine/host/end_signals.hpp"
#include "qor/engine/host/engine_host.hpp"
#include "qor/engine/host/process_end.hpp"
#include "qor/engine/host/shell.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_engine::host {
namespace {

using namespace std::chrono_literals;

enum class Ends { clean, throws, with_error, stuck };

// A stand-in for the run loop: it waits for its stop, then for `gate`,
// then ends as told; a stuck one never ends.
asio::awaitable<RunResult> fake_engine(StopSignal stop, Ends how, qor_async::Notify gate) {
  (void)co_await stop.recv();
  if (how == Ends::stuck) {
    // The loop swallows whatever the gate sends, so opening the gate cannot end a stuck engine.
    for (;;) co_await gate.notified();
  }
  co_await gate.notified();
  if (how == Ends::throws) throw std::runtime_error("the loop broke");
  // An error returned as a value, unlike the exception above, lets the task itself finish
  // normally. The host must report both as Failed, with different lines on standard error.
  if (how == Ends::with_error) {
    co_return std::unexpected(EngineError(
        qor_api::interface::OpenError::bind(std::make_error_code(std::errc::address_in_use))));
  }
  co_return RunResult{};
}

// Stands in for the application: it passes the asked code on to the process end and keeps it for
// the test. The own copy is stored last, so a test that sees it knows the process end has the code
// too. -1 means that no exit was asked.
class RecordingApp final : public AppExit {
 public:
  explicit RecordingApp(std::shared_ptr<ProcessEnd> end) : end_(std::move(end)) {}
  void request_exit(int code) override {
    end_->set_asked_exit_code(code);
    code_.store(code);
  }
  int code() const { return code_.load(); }

 private:
  std::shared_ptr<ProcessEnd> end_;
  std::atomic<int> code_{-1};
};

struct HostFixture : ::testing::Test {
  qor_async::Runtime runtime{{.workers = 2}};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(-1);
  // The callback replaces the real end of the process, so the test survives it. It holds its own
  // reference to the counter, which therefore lives as long as the callback; -1 there means not
  // ended.
  std::shared_ptr<ProcessEnd> end =
      std::make_shared<ProcessEnd>(clock, [e = ended](int code) { e->store(code); });
  qor_async::Notify gate;
  qor_testkit::LogCapture& logs = qor_testkit::LogCapture::get();

  void SetUp() override { logs.clear(); }
  void TearDown() override {
    // Stuck fakes are stopped with the runtime.
    runtime.shutdown(5s);
  }

  // Joins the two halves: the host gets the sender and the task handle, the fake gets the
  // receiver. The fake's copy of the gate must share its state with the fixture's, or notify_one
  // would not reach it.
  std::shared_ptr<EngineHost> running(Ends how) {
    auto [tx, rx] = qor_async::oneshot::channel<std::monostate>();
    return std::make_shared<EngineHost>(clock, std::move(tx),
                                        runtime.spawn(fake_engine(std::move(rx), how, gate)));
  }

  template <class T>
  T wait(qor_async::JoinHandle<T>& h) {
    EXPECT_TRUE(qor_testkit::eventually([&] { return h.is_finished(); }));
    // Taking the value out assumes that the task did not throw and was not aborted.
    return *h.wait_blocking();
  }
};

TEST_F(HostFixture, EachEndingGivesItsResultAndExitCode) {
  // An empty line means that nothing may be written; otherwise it is a prefix, so any text after
  // it is not compared.
  struct Case {
    Ends how;
    Stopped result;
    int code;
    std::string_view line;
  } cases[] = {
      {Ends::clean, Stopped::Clean, 0, ""},
      {Ends::throws, Stopped::Failed, 4, "Quorrel: the engine's task failed: "},
      {Ends::with_error, Stopped::Failed, 4,
       "Quorrel: the engine stopped with an error: engine start: no port on 127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto host = running(c.how);
    ::testing::internal::CaptureStderr();
    auto stop = runtime.spawn(host->stop(5s));
    // The manual clock stands still here, so the 5 s limit cannot run out during this real pause.
    std::this_thread::sleep_for(50ms);
    gate.notify_one();
    const Stopped got = wait(stop);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.result) << stopped_name(c.result);
    EXPECT_EQ(quit_exit_code(got), c.code);
    if (c.line.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.line)) << err;
    }
    EXPECT_TRUE(host->is_gone());
  }
  EXPECT_EQ(stopped_name(Stopped::TimedOut), "TimedOut");
  EXPECT_EQ(quit_exit_code(Stopped::TimedOut), 3);
  EXPECT_EQ(stopped_name(Stopped::NotRunning), "NotRunning");
  EXPECT_EQ(quit_exit_code(Stopped::NotRunning), 0);
}

TEST_F(HostFixture, TwoStopsAtOnceShareOneResult) {
  auto host = running(Ends::clean);
  auto first = runtime.spawn(host->stop(5s));
  std::this_thread::sleep_for(50ms);
  auto second = runtime.spawn(host->stop(5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  // One notify is enough for both stops, as they wait for the same engine.
  gate.notify_one();
  EXPECT_EQ(wait(first), Stopped::Clean);
  EXPECT_EQ(wait(second), Stopped::Clean);
  // Afterwards there is nothing left to stop.
  auto third = runtime.spawn(host->stop(5s));
  EXPECT_EQ(wait(third), Stopped::NotRunning);
}

TEST_F(HostFixture, AStuckEngineTimesOutAndIsLeftRunning) {
  auto host = running(Ends::stuck);
  auto first = runtime.spawn(host->stop(5s));
  std::this_thread::sleep_for(50ms);
  // The longer limit shows whose limit counts: at 5,000 ms this stop would have 5 s left by its
  // own.
  auto second = runtime.spawn(host->stop(10s));
  std::this_thread::sleep_for(50ms);
  clock->advance(4'999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first.is_finished());
  clock->advance(1ms);
  EXPECT_EQ(wait(first), Stopped::TimedOut);
  // The second stop gets the first one's result, before its own limit.
  EXPECT_EQ(wait(second), Stopped::TimedOut);
}

TEST_F(HostFixture, NoEngineIsNotRunningAndLogsNothing) {
  // A host made without a sender and a task has no engine, so even the logged stop must stay
  // silent.
  auto host = std::make_shared<EngineHost>(clock);
  EXPECT_TRUE(host->engine_did_not_start());
  auto stop = runtime.spawn(host->stop_logged(kSignalReason, kEndStopLimit));
  EXPECT_EQ(wait(stop), Stopped::NotRunning);
  EXPECT_TRUE(logs.all().empty());
}

TEST_F(HostFixture, ALoggedStopWritesItsTwoLines) {
  auto host = running(Ends::clean);
  auto stop = runtime.spawn(host->stop_logged(kLoopEndedReason, kEndStopLimit));
  // The first line shows that the stop has begun. Advancing the clock before that could leave the
  // 250 ms out of took_ms.
  ASSERT_TRUE(
      qor_testkit::eventually([&] { return !logs.with_message(kLoopEndedReason).empty(); }));
  std::this_thread::sleep_for(20ms);
  clock->advance(250ms);
  gate.notify_one();
  EXPECT_EQ(wait(stop), Stopped::Clean);
  const auto all = logs.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, "qor_desktop::engine_host");
  EXPECT_EQ(all[0].fields.at("limit_ms"), "4000");
  EXPECT_EQ(all[1].message, "the engine was stopped before the program ends");
  EXPECT_EQ(all[1].fields.at("result"), "Clean");
  EXPECT_EQ(all[1].fields.at("took_ms"), "250");
}

TEST_F(HostFixture, TheQuitLimitIsWhatTheDeadlineLeaves) {
  EXPECT_EQ(end->quit_stop_limit(), 5s);
  ASSERT_TRUE(end->start_quit_deadline());
  struct Step {
    std::chrono::milliseconds advance;
    // The steps add up: 1,300 ms are left at the start, 800 after 500 ms and 0 after 1,300 ms. At
    // 1,500 ms the limit stays 0 and does not go negative.
    std::chrono::milliseconds limit;
  } steps[] = {{0ms, 1'300ms}, {500ms, 800ms}, {800ms, 0ms}, {200ms, 0ms}};
  for (const auto& s : steps) {
    clock->advance(s.advance);
    EXPECT_EQ(end->quit_stop_limit(), s.limit);
  }
}

TEST_F(HostFixture, TwoQuitsStartOneDeadlineThread) {
  const auto first_at = clock->monotonic();
  EXPECT_TRUE(end->start_quit_deadline());
  clock->advance(200ms);
  // A second quit is refused and must not move the deadline, which still counts from the first
  // one.
  EXPECT_FALSE(end->start_quit_deadline());
  EXPECT_EQ(end->quit_at(), first_at);
  // The system keeps 15 bytes of a thread's name.
  const std::string deadline_thread = std::string("qor-quit-deadline").substr(0, 15);
  EXPECT_TRUE(
      qor_testkit::eventually([&] { return qor_testkit::threads_named(deadline_thread) == 1; }));
  // Gives a wrongly started second thread time to show up before the exact count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(qor_testkit::threads_named(deadline_thread), 1u);

  end->set_asked_exit_code(7);
  // With the 200 ms from before this makes 1,599 ms, one short of the 1,600 ms deadline. Had the
  // second quit restarted it, the end would come at 1,800 ms.
  clock->advance(1'399ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended->load(), -1);
  clock->advance(1ms);
  EXPECT_TRUE(qor_testkit::eventually([&] { return ended->load() == 7; }));
  EXPECT_TRUE(
      qor_testkit::eventually([&] { return qor_testkit::threads_named(deadline_thread) == 0; }));
}

TEST_F(HostFixture, AQuitLateAfterTheDeadlineBeganTimesOutWithExitThree) {
  auto host = running(Ends::stuck);
  auto app = std::make_shared<RecordingApp>(end);
  ASSERT_TRUE(end->start_quit_deadline());
  // Past 1,300 ms the stop limit is 0, so the quit times out without a further advance, yet the
  // 1,600 ms deadline is still 100 ms away.
  clock->advance(1'500ms);
  auto q = runtime.spawn(quit(host, app, end));
  wait(q);
  EXPECT_EQ(app->code(), 3);
  EXPECT_EQ(end->asked_exit_code(), 3);
  // The deadline thread then ends the process with the asked code.
  clock->advance(100ms);
  EXPECT_TRUE(qor_testkit::eventually([&] { return ended->load() == 3; }));
}

TEST_F(HostFixture, AQuitOfACleanEngineAsksExitZero) {
  auto host = running(Ends::clean);
  auto app = std::make_shared<RecordingApp>(end);
  // The gate is opened before the fake waits on it, so the test relies on the notify being kept
  // until then.
  gate.notify_one();
  auto q = runtime.spawn(quit(host, app, end));
  wait(q);
  EXPECT_EQ(app->code(), 0);
}

TEST_F(HostFixture, TheEndWatchdogEndsAfterItsGrace) {
  end->set_asked_exit_code(4);
  ASSERT_TRUE(end->end_after_grace(kEndGrace));
  EXPECT_TRUE(qor_testkit::eventually([&] {
    return qor_testkit::threads_named(std::string("qor-end-watchdog").substr(0, 15)) == 1;
  }));
  // One millisecond short of the 2,000 ms grace, so the end must not have come yet.
  clock->advance(1'999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended->load(), -1);
  clock->advance(1ms);
  EXPECT_TRUE(qor_testkit::eventually([&] { return ended->load() == 4; }));
}

TEST(EndSignals, Names) {
  EXPECT_EQ(end_signal::EndSignals::name(SIGINT), "SIGINT");
  EXPECT_EQ(end_signal::EndSignals::name(SIGTERM), "SIGTERM");
  EXPECT_EQ(end_signal::EndSignals::name(SIGHUP), "SIGHUP");
}

// In a child process of its own: SIGTERM to that child with an engine that
// never stops. The exit is asked with 3 once the 4 s limit ran out, and
// the process ends with 3 two seconds after that.
[[noreturn]] void sigterm_with_a_stuck_engine() {
  qor_async::Runtime runtime({.workers = 2});
  auto clock = qor_clock::ManualClock::shared();
  // No callback is given, so the process really ends and the parent can check its exit code.
  auto end = std::make_shared<ProcessEnd>(clock);
  auto& logs = qor_testkit::LogCapture::get();
  qor_async::Notify never;
  auto [tx, rx] = qor_async::oneshot::channel<std::monostate>();
  auto host = std::make_shared<EngineHost>(
      clock, std::move(tx), runtime.spawn(fake_engine(std::move(rx), Ends::stuck, never)));
  auto app = std::make_shared<RecordingApp>(end);
  // The listener must exist before SIGTERM is raised, or the signal's default action would kill
  // the child.
  auto signals = end_signal::EndSignals::make(runtime.executor());
  // The codes 50 to 56 differ by step, so a failed run shows how far the child came.
  if (!signals) ::_exit(50);
  runtime.spawn(stop_for_signal(host, app, end, std::move(*signals))).detach();

  std::raise(SIGTERM);
  if (!qor_testkit::eventually([&] { return !logs.with_message(kSignalReason).empty(); }))
    ::_exit(51);
  const auto asked = logs.with_message("the program was asked to end");
  if (asked.size() != 1 || asked[0].fields.at("signal") != "SIGTERM") ::_exit(52);
  std::this_thread::sleep_for(50ms);
  // 100 ms short of the 4 s limit: no exit may be asked yet.
  clock->advance(3'900ms);
  std::this_thread::sleep_for(100ms);
  if (app->code() != -1) ::_exit(53);
  clock->advance(100ms);
  if (!qor_testkit::eventually([&] { return app->code() == 3; })) ::_exit(54);
  const auto stopped = logs.with_message("the engine was stopped before the program ends");
  if (stopped.size() != 1 || stopped[0].fields.at("result") != "TimedOut") ::_exit(55);
  std::this_thread::sleep_for(50ms);
  clock->advance(1'900ms);
  std::this_thread::sleep_for(100ms);
  // The parent matches this text, which proves that the process outlived 1.9 s of its 2 s grace.
  std::fputs("still running 1.9 s after the exit request\n", stderr);
  clock->advance(100ms);
  // Real time for the end to happen; 56 is reached if it does not.
  std::this_thread::sleep_for(10s);
  ::_exit(56);
}

TEST(EndSignalsDeathTest, SigtermWithAStuckEngineEndsWithThree) {
  // This style runs the test binary afresh for the child, so it does not inherit the state of
  // threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sigterm_with_a_stuck_engine(), ::testing::ExitedWithCode(3),
              "still running 1.9 s after the exit request");
}

}  // namespace
}  // namespace qor_engine::host
