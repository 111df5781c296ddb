// The drive watcher over a real library and drive engine, on the test's
// clock: which plugged drives a look copies to, and the task's rhythm and
// end.

#include "qor/state/drives/watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "drives_fixture.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/state/drives/runs.hpp"
#include "qor/testing/alone.hpp"
#include "qor/testkit/threads.hpp"

namespace drives_test {
namespace {

using computer_test::picture;
using namespace std::chrono_literals;

class DriveWatch : public Drives {
 protected:
  void SetUp() override {
    Drives::SetUp();
    for (std::uint32_t i = 0; i < 3; ++i) put("Mum/p" + std::to_string(i) + ".png", picture(i));
    scan();
    record_drive(a, "Stick");
    volumes.push_back(volume("usb1", usb));
    mirror_folder(usb, a);
  }

  // When the drive's last copy ended; none before the first.
  std::optional<std::uint64_t> last_copy(const EngineState& state) const {
    const auto last = state.usb_mirrors().last(a.text());
    if (!last) return std::nullopt;
    EXPECT_EQ(last->outcome, "complete");
    return last->finished_ms;
  }

  DriveId a = drive_id(0xa1);
  fs::path usb = dir.path() / "media" / "usb";
};

TEST_F(DriveWatch, a_look_copies_to_a_drive_new_here_or_last_copied_ten_minutes_ago) {
  const auto state = home();
  sm::usb_check(*state);
  const auto first = last_copy(*state);
  ASSERT_TRUE(first.has_value()) << "a drive never copied here is due";

  clock->advance(std::chrono::milliseconds(sm::kCopyAgainMs - 1));
  sm::usb_check(*state);
  EXPECT_EQ(last_copy(*state), first) << "copied again before ten minutes";
  clock->advance(1ms);
  sm::usb_check(*state);
  EXPECT_EQ(last_copy(*state), clock->wall_ms());

  // Pulled out and plugged in again between two looks: due at once.
  const auto plugged = volumes;
  volumes.clear();
  clock->advance(1s);
  sm::usb_check(*state);
  volumes = plugged;
  clock->advance(1s);
  sm::usb_check(*state);
  EXPECT_EQ(last_copy(*state), clock->wall_ms());

  // Another role's look does nothing at all.
  const auto viewer = engine(TestFamily::id(f.viewer));
  sm::usb_check(*viewer);
  EXPECT_FALSE(viewer->usb_mirrors().last(a.text()).has_value());
}

TEST_F(DriveWatch, the_watcher_looks_five_seconds_after_start_and_ends_with_the_engine_state) {
  auto state = home();
  qor_async::TestLoop loop;
  auto task = qor_async::spawn(
      loop.ex(), sm::watch_usb_mirrors(std::weak_ptr<const EngineState>(state), clock));
  loop.drain();
  clock->advance(sm::kFirstLook - 1ms);
  loop.drain();
  EXPECT_FALSE(last_copy(*state).has_value());
  clock->advance(1ms);
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    return last_copy(*state).has_value();
  }));

  // Gone before the next look: the watcher lets go of it once its look
  // ends, and the task ends at the next.
  const std::weak_ptr<EngineState> gone = state;
  state.reset();
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    return gone.expired();
  })) << "the watcher holds the engine state between looks";
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    clock->advance(sm::kLookEvery);
    loop.drain();
    return task.is_finished();
  }));
}

// A real process, killed with SIGKILL once its pass has copied one photo:
// what it leaves (the drive half copied, its lock file, no run on record) is
// met by the next start, whose watcher copies the rest at its first look.
TEST_F(DriveWatch, a_pass_killed_midway_is_finished_by_the_first_look_after_a_start) {
  // The library's own threads end with it; the child opens it again.
  lib.reset();
  // After other cases in the same process, their pools' threads are still
  // there.
  QOR_FORK_ALONE();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    open();
    const auto state = home();
    auto pending = sm::mirror_copy_now(*state, a.text());
    if (!pending) ::_exit(2);
    pending->at_step = [fd = ready[1]](const qor_roles::usb::Progress& p) {
      if (p.done < 1) return;
      const char held = 'h';
      if (::write(fd, &held, 1) != 1) ::_exit(4);
      for (;;) ::pause();
    };
    (void)sm::run_usb(*state, std::move(*pending), std::nullopt);
    ::_exit(3);
  }
  ::close(ready[1]);
  pollfd wait_for{ready[0], POLLIN, 0};
  char held = 0;
  // A bound far above one small copy, never a timing the test relies on.
  const bool reached = ::poll(&wait_for, 1, 120'000) == 1 && ::read(ready[0], &held, 1) == 1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
  ASSERT_TRUE(reached) << "the killed engine's pass never copied a photo; status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const qor_roles::usb::DriveLayout layout(usb / "Family Photos");
  std::size_t on_drive = 0;
  for (std::uint32_t i = 0; i < 3; ++i)
    on_drive += fs::exists(layout.root / ("Mum/p" + std::to_string(i) + ".png")) ? 1 : 0;
  EXPECT_EQ(on_drive, 1U);
  EXPECT_TRUE(fs::exists(layout.lock)) << "the killed pass left no lock file to step over";

  // The next start: the library opened again, a new engine state with no
  // run on record, and its watcher.
  open();
  auto state = home();
  qor_async::TestLoop loop;
  auto task = qor_async::spawn(
      loop.ex(), sm::watch_usb_mirrors(std::weak_ptr<const EngineState>(state), clock));
  loop.drain();
  clock->advance(sm::kFirstLook);
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    return last_copy(*state).has_value();
  })) << "the drive was not copied to at the first look";
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto rel = "Mum/p" + std::to_string(i) + ".png";
    EXPECT_EQ(qor_testkit::read_file(layout.root / rel), picture(i)) << rel;
  }
  state.reset();
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    clock->advance(sm::kLookEvery);
    loop.drain();
    return task.is_finished();
  }));
}

}  // namespace
}  // namespace drives_test
