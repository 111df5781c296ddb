// The sleep guard's decisions over a fake power facility and a manual
// clock, with its real thread: each step moves the clock or reports data,
// then waits until the thread has taken it in.

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_transfer::sleep_guard {

// A replica event and a pull report as small as the guard needs them.
struct FakeReplicaEvent {
  // These small types and their free functions stand in the named namespace, next to each other,
  // so that the guard's templates find sleep_sign and moved_data through the argument's type.
  ReplicaSign sign;
};
ReplicaSign sleep_sign(const FakeReplicaEvent& e) { return e.sign; }
struct FakeReport {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
};
// Either count alone is enough: {0, 4096} is data, {0, 0} is not.
bool moved_data(const FakeReport& r) { return r.items > 0 || r.bytes > 0; }

namespace {

using namespace std::chrono_literals;
namespace tc = qor_transfer::backup;

// Shared by the test and the FakePower that the guard owns. The mutex is needed because the
// guard's thread calls the facility while the test changes it, and the shared ownership lets a
// test read the state after the guard has gone.
struct PowerState {
  std::mutex mu;
  bool available = true;
  PowerSource source = PowerSource::mains;
  int fail_holds = 0;     // this many hold calls fail first
  int fail_releases = 0;  // and this many release calls
  bool source_fails = false;
  // Both counters include the calls that failed, so they count tries rather than successes.
  int holds = 0;
  int releases = 0;
  bool held = false;
};

class FakePower final : public PowerSystem {
 public:
  explicit FakePower(std::shared_ptr<PowerState> s) : s_(std::move(s)) {}
  bool available() override {
    std::lock_guard lock(s_->mu);
    return s_->available;
  }
  PowerSource on_battery() override {
    std::lock_guard lock(s_->mu);
    // The throw leaves the guard's pass and ends its thread, unlike a refused hold or release,
    // which comes back as a value and is tried again.
    if (s_->source_fails) throw std::runtime_error("no power information");
    return s_->source;
  }
  std::expected<void, std::string> hold() override {
    std::lock_guard lock(s_->mu);
    ++s_->holds;
    if (s_->fail_holds > 0) {
      --s_->fail_holds;
      return std::unexpected(std::string("refused"));
    }
    s_->held = true;
    return {};
  }
  std::expected<void, std::string> release() override {
    std::lock_guard lock(s_->mu);
    ++s_->releases;
    if (s_->fail_releases > 0) {
      --s_->fail_releases;
      return std::unexpected(std::string("stuck"));
    }
    // Reached only by a release that succeeds; a failed one leaves held true, as the real request
    // would still be in force.
    s_->held = false;
    return {};
  }

 private:
  std::shared_ptr<PowerState> s_;
};

constexpr std::string_view kHeld =
    "sleep guard: the computer is asked not to sleep (photos are arriving)";
constexpr std::string_view kLetGo = "sleep guard: the request not to sleep is let go";
constexpr std::string_view kNote =
    "sleep guard: not asking the computer to stay awake (never on battery)";
constexpr std::string_view kHoldFailed =
    "sleep guard: the computer could not be asked not to sleep";
constexpr std::string_view kForgotten =
    "sleep guard: sessions with no sign of work for an hour are forgotten";

// Runs the real guard thread against the manual clock. Time stands still between steps, so each
// test says exactly when a pass is due, and settle() must follow a change before the thread's
// results are read.
class SleepGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is shared by all tests in the process, so it is emptied before the guard can log
    // anything.
    log().clear();
    guard = SleepGuard::start_with(clock, std::make_unique<FakePower>(power));
    // Lets the thread finish its start, so that a test which counts passes begins from a steady
    // number.
    settle();
  }
  static qor_testkit::LogCapture& log() { return qor_testkit::LogCapture::get(); }

  // A failed assertion here leaves only this helper; the calling test goes on with the failure
  // recorded.
  void settle() { ASSERT_TRUE(guard->settled(20s)); }
  void advance(std::chrono::nanoseconds d) {
    clock->advance(d);
    settle();
  }
  // Moves the clock in steps no longer than the guard's longest wait.
  void advance_by_steps(std::chrono::seconds total, std::chrono::seconds step = 5s) {
    // The last step is cut to what remains: a total of 12 s with steps of 5 s moves 5, 5 and 2.
    for (auto done = 0s; done < total; done += step) advance(std::min(step, total - done));
  }
  // The guard is not told of the change; it finds out when its next pass asks for the source.
  void set_source(PowerSource s) {
    std::lock_guard lock(power->mu);
    power->source = s;
  }
  std::vector<std::string> reasons_let_go() const {
    std::vector<std::string> out;
    for (const auto& e : log().with_message(kLetGo)) out.push_back(e.fields.at("why"));
    return out;
  }
  void send(const SleepGuard::BackupObserver& o, tc::BackupEvent::Variant what) {
    (*o)(tc::BackupEvent{{}, 7, std::move(what)});
    settle();
  }

  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<PowerState> power = std::make_shared<PowerState>();
  // Declared last so that it is destroyed first. A test that drops it early must not call settle()
  // afterwards.
  SharedGuard guard;
};

TEST_F(SleepGuardTest, ABackupOnMainsIsHeldUntilTwoMinutesAfterItsClose) {
  std::vector<std::string> seen_by_next;
  auto next = std::make_shared<const std::function<void(const tc::BackupEvent&)>>(
      [&](const tc::BackupEvent& e) { seen_by_next.push_back(std::to_string(e.what.index())); });
  const auto observer = SleepGuard::backup_observer(guard, next);

  send(observer, tc::Opened{});
  EXPECT_TRUE(guard->held());
  ASSERT_EQ(log().with_message(kHeld).size(), 1u);
  EXPECT_EQ(log().with_message(kHeld)[0].fields.at("open_sessions"), "1");
  for (int i = 0; i < 6; ++i) {
    advance(5s);
    send(observer, tc::Progress{});
  }
  send(observer, tc::Closed{});
  EXPECT_EQ(guard->open_sessions(), 0u);
  // One open, six progress events and one close make eight.
  EXPECT_EQ(seen_by_next.size(), 8u);  // every event reached the next observer

  // The last data came at 30 s together with the close, so the hold ends at 150 s: still there
  // after 119 s more, gone one second later.
  advance(119s);
  EXPECT_TRUE(guard->held());
  advance(1s);
  EXPECT_FALSE(guard->held());
  EXPECT_EQ(reasons_let_go(), std::vector<std::string>{"2 minutes after the last photo data"});
  // Progress during a hold must not ask the facility again.
  EXPECT_EQ(power->holds, 1);
}

TEST_F(SleepGuardTest, ASilentOpenSessionIsForgottenAfterAnHour) {
  guard->session_opened();
  settle();
  EXPECT_TRUE(guard->held());
  advance(3599s);
  EXPECT_TRUE(guard->held());
  EXPECT_TRUE(log().with_message(kForgotten).empty());
  // That makes 3604 s of silence, past the hour. The two minutes after the last data ran out long
  // ago, so the same pass that forgets the session also lets go.
  advance(5s);  // the thread's next pass
  ASSERT_EQ(log().with_message(kForgotten).size(), 1u);
  EXPECT_EQ(log().with_message(kForgotten)[0].fields.at("open"), "1");
  EXPECT_EQ(guard->open_sessions(), 0u);
  EXPECT_FALSE(guard->held());
  EXPECT_EQ(reasons_let_go(), std::vector<std::string>{"2 minutes after the last photo data"});
}

TEST_F(SleepGuardTest, OnBatteryNothingIsHeldAndMainsReturningHoldsWithinFiveSeconds) {
  set_source(PowerSource::battery);
  guard->session_opened();
  settle();
  for (int i = 0; i < 10; ++i) {
    advance(3s);
    // Work keeps arriving for 30 s, so the guard has a reason to hold at every pass; the note
    // about the battery must still be logged only once.
    guard->work();
    settle();
  }
  EXPECT_FALSE(guard->held());
  const auto notes = log().with_message(kNote);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].fields.at("why"), "battery");

  set_source(PowerSource::mains);
  advance(5s);
  EXPECT_TRUE(guard->held());
  EXPECT_EQ(power->holds, 1);
}

TEST_F(SleepGuardTest, PowerThatTurnsToBatteryOrUnknownLetsGoWithinFiveSeconds) {
  for (const auto& [source, why] :
       {std::pair{PowerSource::battery, "the computer runs on battery"},
        std::pair{PowerSource::unknown, "the power source is not known"}}) {
    log().clear();
    set_source(PowerSource::mains);
    guard->session_opened();
    settle();
    ASSERT_TRUE(guard->held());
    set_source(source);
    // No event comes in here: the session stays open, and only the regular look at the power
    // source can bring the release.
    advance(5s);
    EXPECT_FALSE(guard->held());
    EXPECT_EQ(reasons_let_go(), std::vector<std::string>{why});
    // Brings the count back to zero for the next round. The source is still not mains, so the
    // linger holds nothing.
    guard->session_closed();
    settle();
  }
}

TEST_F(SleepGuardTest, PullPassesOpenOnceAndOnlyWithData) {
  const auto before = guard->passes();
  {
    auto pass = SleepGuard::pull_hold(guard);
    int handed_on = 0;
    const auto report = pass.progress<FakeReport>([&](const FakeReport&) { ++handed_on; });
    report(FakeReport{});
    report(FakeReport{0, 0});
    EXPECT_EQ(handed_on, 2);
    EXPECT_EQ(guard->open_sessions(), 0u);
  }
  settle();
  // The first pull pass never opened a session, so its end must not report a close either: a stray
  // close would start the linger and wake the thread.
  EXPECT_EQ(guard->passes(), before);  // nothing was told: no pass
  EXPECT_FALSE(guard->held());

  {
    auto pass = SleepGuard::pull_hold(guard);
    const auto report = pass.progress<FakeReport>({});
    report(FakeReport{1, 0});
    report(FakeReport{0, 4096});
    report(FakeReport{2, 8192});
    settle();
    // Three reports with data still count as one session, because a pull pass opens at its first
    // data and not again.
    EXPECT_EQ(guard->open_sessions(), 1u);
    EXPECT_TRUE(guard->held());
  }
  // Leaving the block closes the session. No settle() is needed, as the count is changed by the
  // caller and not by the thread.
  EXPECT_EQ(guard->open_sessions(), 0u);
}

TEST_F(SleepGuardTest, TwoSessionsKeepItHeldUntilTheLastClosesAndTwoMinutesMore) {
  const auto replicas = SleepGuard::replica_observer<FakeReplicaEvent>(guard, nullptr);
  (*replicas)(FakeReplicaEvent{ReplicaSign::opened});
  (*replicas)(FakeReplicaEvent{ReplicaSign::opened});
  settle();
  advance(100s);
  (*replicas)(FakeReplicaEvent{ReplicaSign::closed});
  settle();
  // The first close came at 100 s and its linger would end at 220 s; at 400 s only the second
  // session can be the reason for the hold.
  advance_by_steps(300s);
  EXPECT_TRUE(guard->held());  // one is still open and showed a sign within the hour
  (*replicas)(FakeReplicaEvent{ReplicaSign::flags_only});
  (*replicas)(FakeReplicaEvent{ReplicaSign::closed});
  settle();
  EXPECT_EQ(guard->open_sessions(), 0u);
  // The two minutes run from the second close, at 400 s.
  advance(119s);
  EXPECT_TRUE(guard->held());
  advance(1s);
  EXPECT_FALSE(guard->held());
}

TEST_F(SleepGuardTest, ACloseWithoutAnOpenStartsTheLinger) {
  guard->session_closed();
  settle();
  // The count stays at zero instead of wrapping below it.
  EXPECT_EQ(guard->open_sessions(), 0u);
  EXPECT_TRUE(guard->held());
  advance(120s);
  EXPECT_FALSE(guard->held());
}

TEST_F(SleepGuardTest, RepeatedHoldFailuresWarnOnceThenTheSuccessIsLogged) {
  {
    std::lock_guard lock(power->mu);
    // The try at the open and the four at the 5 s steps use up the five failures; the sixth try,
    // at 25 s, succeeds.
    power->fail_holds = 5;
  }
  guard->session_opened();
  settle();
  for (int i = 0; i < 4; ++i) advance(5s);
  EXPECT_FALSE(guard->held());
  EXPECT_EQ(power->holds, 5);
  advance(5s);
  EXPECT_TRUE(guard->held());
  const auto warnings = log().with_message(kHoldFailed);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at("error"), "refused");
  EXPECT_EQ(log().with_message(kHeld).size(), 1u);
}

TEST_F(SleepGuardTest, DroppingTheLastHandleWhileHeldLetsGo) {
  auto hold = SleepGuard::pull_hold(guard);
  hold.progress<FakeReport>({})(FakeReport{1, 1});
  settle();
  ASSERT_TRUE(guard->held());
  guard.reset();  // the pull hold still keeps the guard
  EXPECT_TRUE(power->held);
  { auto last = std::move(hold); }
  // Dropping the last handle waits for the thread to end, and the release happens on that way out
  // although the linger has not run out.
  EXPECT_FALSE(power->held);
  EXPECT_EQ(reasons_let_go(), std::vector<std::string>{"the engine stopped"});
}

TEST_F(SleepGuardTest, WhileIdleTheThreadMakesNoPass) {
  const auto idle = guard->passes();
  for (int i = 0; i < 20; ++i) advance(1h);
  // With nothing open and nothing held the thread has no deadline, so even twenty hours of clock
  // time do not wake it.
  EXPECT_EQ(guard->passes(), idle);

  guard->work();
  settle();
  advance_by_steps(120s);
  EXPECT_FALSE(guard->held());
  const auto after = guard->passes();
  for (int i = 0; i < 20; ++i) advance(1h);
  EXPECT_EQ(guard->passes(), after);
}

TEST_F(SleepGuardTest, AFailedLetGoIsRetriedAtEveryPassUntilItSucceeds) {
  guard->session_closed();
  settle();
  ASSERT_TRUE(guard->held());
  {
    std::lock_guard lock(power->mu);
    power->fail_releases = 3;
  }
  // Releases fail at 120, 125 and 130 s after the close, and the one at 135 s succeeds. The guard
  // counts as holding until then, because the request is still in force.
  advance(120s);
  EXPECT_TRUE(guard->held());
  advance(5s);
  advance(5s);
  EXPECT_TRUE(guard->held());
  advance(5s);
  EXPECT_FALSE(guard->held());
  EXPECT_EQ(
      log()
          .with_message("sleep guard: the request not to sleep could not be let go; trying again")
          .size(),
      3u);
  EXPECT_EQ(reasons_let_go(), std::vector<std::string>{"2 minutes after the last photo data"});
  const auto idle = guard->passes();
  advance(1h);
  EXPECT_EQ(guard->passes(), idle);
}

TEST_F(SleepGuardTest, ManySessionsFromOnePeerAndStrayClosesKeepTheCountSound) {
  for (int i = 0; i < 10'000; ++i) guard->session_opened();
  settle();
  EXPECT_EQ(guard->open_sessions(), 10'000u);
  // The five closes too many are ignored, and the whole burst costs a single hold call.
  for (int i = 0; i < 10'005; ++i) guard->session_closed();
  settle();
  EXPECT_EQ(guard->open_sessions(), 0u);
  EXPECT_EQ(power->holds, 1);
  advance(120s);
  EXPECT_FALSE(guard->held());
}

TEST_F(SleepGuardTest, AFailingThreadLetsGoAndSessionsAreStillRecorded) {
  guard->session_opened();
  settle();
  ASSERT_TRUE(guard->held());
  {
    std::lock_guard lock(power->mu);
    power->source_fails = true;
  }
  // Moves the clock without settle(): the pass this wakes throws and ends the thread, so there is
  // no settled state to wait for.
  clock->advance(5s);
  guard.reset();  // waits for the thread, which has ended
  const auto failed = log().with_message(
      "sleep guard: its thread failed; the computer may sleep during a backup from now on");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("error"), "no power information");
  EXPECT_FALSE(power->held);
  EXPECT_EQ(reasons_let_go(), std::vector<std::string>{"the guard failed"});
}

TEST(SleepGuardUnavailable, RecordsSessionsWithoutAThreadAndHoldsNothing) {
  auto power = std::make_shared<PowerState>();
  power->available = false;
  auto guard =
      SleepGuard::start_with(qor_clock::ManualClock::shared(), std::make_unique<FakePower>(power));
  EXPECT_FALSE(guard->has_thread());
  guard->session_opened();
  guard->session_opened();
  guard->session_closed();
  // Without a thread the callers still keep the count: two opens less one close leave one. Nothing
  // is waited for, as no thread has to take it in.
  EXPECT_EQ(guard->open_sessions(), 1u);
  EXPECT_EQ(power->holds, 0);
}

}  // namespace
}  // namespace qor_transfer::sleep_guard
