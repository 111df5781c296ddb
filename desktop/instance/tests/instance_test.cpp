/*
 * Runs the single-copy instance against real sockets, lock files and a forked process, with a
 * manual clock for its time limits. Most tests take the place, listen with a recorder and send
 * through signal_with. Signals reach the handler some time after the send returns, so the tests
 * poll with eventually before they compare what arrived. The last two tests cover EarlySignals,
 * which holds signals back until the app is set up.
 */
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/desktop/instance/early_signals.hpp"
#include "qor/desktop/instance/instance.hpp"
#include "qor/engine/host/process_end.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace {

using namespace qor_desktop::instance;
using namespace qor_desktop::instance::imp;
using qor_testkit::eventually;
namespace fs = std::filesystem;

// Collects the signals a listener hands over. The mutex guards the list because a test reads it
// while the handler may still be adding to it.
struct Recorder {
  std::mutex mu;
  std::vector<Signal> got;
  Instance::Handler handler() {
    return [this](Signal s) {
      std::lock_guard l(mu);
      got.push_back(s);
    };
  }
  // Returns a copy, so callers can compare it after the lock is released.
  std::vector<Signal> seen() {
    std::lock_guard l(mu);
    return got;
  }
};

int connect_raw(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed `fd` within `limit` of real time.
bool closed_by_peer(int fd, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 here and counts as still open. A hang-up makes the descriptor ready, and the
  // read below then tells a close from data.
  if (::poll(&p, 1, limit_ms) != 1) return false;
  char b;
  // Data left unread by the listener makes the close a reset.
  return ::read(fd, &b, 1) <= 0;
}

// Each test gets its own temporary folder. The "run" folder inside it does not exist at first, so
// take has to make it. Time limits tied to this clock pass only when a test advances it.
class InstanceTest : public ::testing::Test {
 protected:
  qor_testkit::TempDir tmp;
  Place place{tmp.path() / "run", "qor"};
  uid_t uid = ::getuid();
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
};

TEST_F(InstanceTest, FirstTakesSecondSendsBothSignals) {
  auto first = take(place, uid);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Must hold before the lines below use the instance pointer.
  ASSERT_FALSE(first->another_runs());
  EXPECT_EQ(first->instance->socket_path(), place.folder / "qor.sock");
  Recorder rec;
  first->instance->listen(rec.handler(), clock);

  auto second = take(place, uid);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->another_runs());
  EXPECT_EQ(a_copy_runs(place.folder, "qor"), true);

  EXPECT_EQ(signal_with(place, uid, false), true);
  EXPECT_EQ(signal_with(place, uid, true), true);
  ASSERT_TRUE(eventually([&] { return rec.seen().size() == 2; }));
  // Each signal went over its own connection, and the handler must still see them in the order
  // they were sent.
  EXPECT_EQ(rec.seen(), (std::vector<Signal>{Signal::show, Signal::quit}));

  first->instance.reset();  // released: socket file gone, lock free
  EXPECT_FALSE(fs::exists(place.folder / "qor.sock"));
  EXPECT_EQ(a_copy_runs(place.folder, "qor"), false);
}

TEST_F(InstanceTest, NoCopyMeansFalseWithoutWaiting) {
  int pauses = 0;
  // Stands in for the real pause, so a wrongly taken retry shows up as a count and not as a slow
  // test.
  auto count = [&](std::chrono::milliseconds) { ++pauses; };
  EXPECT_EQ(signal_with(place, uid, true, count), false);  // no folder at all
  // The returned value is a temporary, so the copy is released at the end of this statement. The
  // next send therefore finds a folder and a lock file that nobody holds.
  ASSERT_TRUE(take(place, uid).has_value());               // leaves lock file behind
  EXPECT_EQ(signal_with(place, uid, true, count), false);
  EXPECT_EQ(pauses, 0);
}

TEST_F(InstanceTest, StartingCopyIsRetriedUntilItListens) {
  // The first copy holds the lock but has not bound its socket yet.
  ASSERT_EQ(::mkdir(place.folder.c_str(), 0700), 0);
  // Locking the file by hand imitates a copy caught between taking its lock and listening. A flock
  // lock belongs to this one open of the file, so another open in the same process still finds it
  // taken.
  int held = ::open((place.folder / "qor.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  Recorder rec;
  std::unique_ptr<Instance> started;
  std::vector<std::chrono::milliseconds> pauses;
  auto pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    // Attempts 1 to 49 each fail and pause, so work done in the 49th pause is seen by attempt 50.
    // The hand-made lock has to be closed first, or take would report that another copy runs.
    if (pauses.size() == 49) {  // the copy listens just before the last attempt
      ::close(held);
      auto t = take(place, uid);
      ASSERT_TRUE(t.has_value() && !t->another_runs());
      started = std::move(t->instance);
      started->listen(rec.handler(), clock);
    }
  };
  EXPECT_EQ(signal_with(place, uid, false, pause), true);
  // The 50th attempt delivers and returns before it could pause again.
  EXPECT_EQ(pauses.size(), 49u);
  EXPECT_EQ(pauses.front(), std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return rec.seen().size() == 1; }));

  // Held for all 50 attempts: not delivered, no error.
  Place other{tmp.path() / "other", "qor"};
  ASSERT_EQ(::mkdir(other.folder.c_str(), 0700), 0);
  int held2 = ::open((other.folder / "qor.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(held2, LOCK_EX | LOCK_NB), 0);
  int n = 0;
  EXPECT_EQ(signal_with(other, uid, false, [&](auto) { ++n; }), false);
  // The pause follows the last failed attempt too, so 50 attempts make 50 pauses.
  EXPECT_EQ(n, 50);
  ::close(held2);
}

// A copy ended by SIGKILL runs no clean-up: the kernel drops its lock, but the socket file stays.
// Senders must see that no copy runs, and the next take must get past the leftover file.
TEST_F(InstanceTest, KilledCopyIsTakenOver) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto t = take(place, uid);
    const char b = t.has_value() && !t->another_runs() ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &b, 1);
    // Keeps the child alive with its lock held, and out of the rest of the test, until the parent
    // kills it.
    for (;;) ::pause();
  }
  char b = 0;
  // Blocks until the child has tried to take the place, so the checks below can't run too early.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  EXPECT_EQ(a_copy_runs(place.folder, "qor"), true);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  ASSERT_TRUE(fs::exists(place.folder / "qor.sock"));  // stale
  // The connect to the leftover file is refused and the lock is free, so the answer is false and
  // not an error.
  EXPECT_EQ(signal_with(place, uid, true), false);
  auto t = take(place, uid);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_FALSE(t->another_runs());
  Recorder rec;
  t->instance->listen(rec.handler(), clock);
  EXPECT_EQ(signal_with(place, uid, true), true);
  ASSERT_TRUE(eventually([&] { return rec.seen().size() == 1; }));
}

TEST_F(InstanceTest, SilentAndJunkConnectionsAreDropped) {
  auto t = take(place, uid);
  ASSERT_TRUE(t.has_value());
  Recorder rec;
  t->instance->listen(rec.handler(), clock);
  const auto sock = place.folder / "qor.sock";

  const int silent = connect_raw(sock);
  ASSERT_GE(silent, 0);
  // The limit runs from the accept, which may come a moment after the
  // connect (on a busy machine, after many steps): step the clock until the
  // listener lets go, never before 2 s.
  std::chrono::milliseconds advanced{0};
  bool closed = false;
  // The cap allows 1200 steps of 100 ms. Each waits at most 50 ms of real time, so a listener that
  // keeps the connection fails the test after about a minute.
  while (!closed && advanced < std::chrono::seconds(120)) {
    clock->advance(std::chrono::milliseconds(100));
    advanced += std::chrono::milliseconds(100);
    closed = closed_by_peer(silent, 50);
  }
  EXPECT_TRUE(closed);
  // The count starts before the accept, so it can't be less than the limit unless the listener let
  // go too early.
  EXPECT_GE(advanced, kReadLimit);
  ::close(silent);

  // The first three are not signals and must be dropped without a call to the handler. The zero
  // byte is built with a count, because a plain literal would give an empty string.
  for (std::string junk :
       {std::string("x"), std::string("Q"), std::string(1, '\0'), std::string("qq")}) {
    const int fd = connect_raw(sock);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    // The clock stands still here, so the close has to come from the byte that was read and not
    // from the read limit.
    EXPECT_TRUE(closed_by_peer(fd, 10'000));
    ::close(fd);
  }
  // Only "qq"'s first byte counts; the listener is still serving.
  EXPECT_EQ(signal_with(place, uid, false), true);
  ASSERT_TRUE(eventually([&] { return rec.seen().size() == 2; }));
  // The quit comes from "qq" and the show from signal_with; the other three strings add nothing.
  EXPECT_EQ(rec.seen(), (std::vector<Signal>{Signal::quit, Signal::show}));
}

TEST_F(InstanceTest, EarlyQuitsStartOneDeadlineAndWaitForReplay) {
  std::vector<int> ended;
  std::mutex ended_mu;
  auto end = std::make_shared<qor_engine::host::ProcessEnd>(clock, [&](int code) {
    // The callback may run while the test thread reads the list, so both sides take this lock.
    std::lock_guard l(ended_mu);
    ended.push_back(code);
  });
  end->set_asked_exit_code(0);
  std::atomic<int> deadline_calls{0}, deadlines_started{0}, quits{0}, shows{0};
  std::atomic<bool> app{false};
  qor_desktop::shell::EarlySignals early({
      .start_quit_deadline =
          [&] {
            // Adds 1 only when the call reports that it started the deadline. The call counter
            // goes up afterwards, so once it reads 2 both results are already counted.
            deadlines_started += end->start_quit_deadline() ? 1 : 0;
            ++deadline_calls;
          },
      .quit = [&] { ++quits; },
      .show = [&] { ++shows; },
      .app_set = [&] { return app.load(); },
  });
  auto t = take(place, uid);
  ASSERT_TRUE(t.has_value());
  t->instance->listen([&](Signal s) { early.on_signal(s); }, clock);

  ASSERT_EQ(signal_with(place, uid, false), true);
  ASSERT_EQ(signal_with(place, uid, true), true);
  ASSERT_EQ(signal_with(place, uid, true), true);
  // Two quits were sent after one show, and the show asks for no deadline.
  ASSERT_TRUE(eventually([&] { return deadline_calls.load() == 2; }));
  EXPECT_TRUE(end->quit_at().has_value());
  EXPECT_EQ(deadlines_started.load(), 1);
  EXPECT_EQ(quits.load() + shows.load(), 0);  // queued until the set-up replays

  app = true;
  early.replay();
  EXPECT_TRUE(early.closed());
  // Checked without polling, because replay runs the queued callbacks before it returns.
  EXPECT_EQ(shows.load(), 1);
  EXPECT_EQ(quits.load(), 2);

  clock->advance(qor_engine::host::kQuitDeadline);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(ended_mu);
    return !ended.empty();
  }));
  std::lock_guard l(ended_mu);
  // Two quits still end the process once, with the exit code set above.
  EXPECT_EQ(ended, std::vector<int>{0});
}

TEST(EarlySignals, AfterCloseActsOnlyWithApp) {
  int deadlines = 0, quits = 0, shows = 0;
  bool app = false;
  qor_desktop::shell::EarlySignals early(
      {[&] { ++deadlines; }, [&] { ++quits; }, [&] { ++shows; }, [&] { return app; }});
  // With nothing queued, this just closes the queue, so later signals are acted on at once or
  // dropped.
  early.replay();
  early.on_signal(Signal::show);
  early.on_signal(Signal::quit);
  // A quit starts the deadline even without an app, so the process still comes to an end.
  EXPECT_EQ(deadlines, 1);
  EXPECT_EQ(quits + shows, 0);
  app = true;
  early.on_signal(Signal::show);
  early.on_signal(Signal::quit);
  // Every quit asks for the deadline again; making it start once is left to the callback.
  EXPECT_EQ(deadlines, 2);
  EXPECT_EQ(quits, 1);
  // The show sent before the app was set was dropped, not kept for later, or this would be 2.
  EXPECT_EQ(shows, 1);
}

}  // namespace
