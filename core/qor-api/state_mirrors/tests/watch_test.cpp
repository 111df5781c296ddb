// The drive watcher over a real library and drive engine, on the test's
// clock: which plugged drives a look copies to, and the task's rhythm and
// end.

#include "qor/api/state_mirrors/watch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "drives_fixture.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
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

}  // namespace
}  // namespace drives_test
