// The guard over the real Linux facility: a private dbus-daemon with fake
// logind and session manager services, and a power-supply tree on mains in
// a temp folder; the clock is still the manual one.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_bus.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/sleep_inhibit/linux_sleep.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_transfer::sleep_guard {
namespace {

using namespace std::chrono_literals;
using qor_sleep_inhibit::test::FakeServices;
using qor_sleep_inhibit::test::LogindMode;
using qor_sleep_inhibit::test::PrivateBus;

// Keeps the sleep guard's own events at Warn or at a level ordered before it. The capture also
// holds what other code logged, so the target is checked as well.
std::vector<qor_testkit::LoggedEvent> warnings() {
  std::vector<qor_testkit::LoggedEvent> out;
  for (const auto& e : qor_testkit::LogCapture::get().all()) {
    if (e.target == "qor_api::sleep_guard" && e.level <= qor_applog::Level::Warn) out.push_back(e);
  }
  return out;
}

// The power tree must say mains before the guard starts, because on battery it asks for nothing
// and the hold could not be tested. The rig keeps the folder for the whole test, since the guard
// reads it again later.
struct BusRig {
  qor_testkit::TempDir power{"qor-sleep-guard-power"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();

  BusRig() {
    std::filesystem::create_directories(power.path() / "AC");
    qor_testkit::write_file(power.path() / "AC" / "type", "Mains\n");
    qor_testkit::write_file(power.path() / "AC" / "online", "1\n");
  }
  SharedGuard start(const PrivateBus& system, const PrivateBus* session) const {
    qor_sleep_inhibit::LinuxSleepConfig config;
    config.system_bus = system.address();
    // With no session bus given, the configuration keeps its default for it.
    if (session != nullptr) config.session_bus = session->address();
    config.power_supply = power.path();
    return SleepGuard::start_with(clock, std::make_unique<qor_sleep_inhibit::LinuxSleep>(config));
  }
};

// Losing the session bus must not stop the release on the system bus. The guard asks both services
// while both live, then the session bus is stopped before the linger runs out.
TEST(SleepGuardOverTheBus, HoldsIdleAndLetsGoEvenWithTheSessionBusGone) {
  PrivateBus system;
  PrivateBus session;
  if (system.address().empty()) GTEST_SKIP() << "no dbus-daemon on this machine";
  // One fake answers as logind on the system bus, the other as the session manager on the session
  // bus, so each list of calls shows one side alone.
  FakeServices logind(system.address(), {LogindMode::gives_descriptor, false});
  FakeServices manager(session.address(), {std::nullopt, true});
  ASSERT_TRUE(logind.ok() && manager.ok());
  qor_testkit::LogCapture::get().clear();
  BusRig rig;
  auto guard = rig.start(system, &session);
  ASSERT_TRUE(guard->has_thread());

  guard->session_opened();
  ASSERT_TRUE(guard->settled(20s));
  ASSERT_TRUE(guard->held());
  const std::vector<std::vector<std::string>> expected = {
      {"idle", "Quorrel", "photos are arriving", "block"}};
  EXPECT_EQ(logind.inhibits(), expected);
  EXPECT_EQ(manager.session_calls().size(), 1u);

  session.stop();
  guard->session_closed();
  ASSERT_TRUE(guard->settled(20s));
  // The close starts a linger of two minutes, so exactly 120 s makes the release due.
  rig.clock->advance(120s);
  ASSERT_TRUE(guard->settled(20s));
  EXPECT_FALSE(guard->held());
  EXPECT_TRUE(logind.last_closed(5000));
  // A session manager that has gone is no reason for a warning.
  EXPECT_TRUE(warnings().empty());
}

TEST(SleepGuardOverTheBus, LogindRefusingWarnsOnceAndIsTriedAgain) {
  PrivateBus system;
  if (system.address().empty()) GTEST_SKIP() << "no dbus-daemon on this machine";
  FakeServices logind(system.address(), {LogindMode::answers_error, false});
  ASSERT_TRUE(logind.ok());
  qor_testkit::LogCapture::get().clear();
  BusRig rig;
  auto guard = rig.start(system, nullptr);

  guard->session_opened();
  ASSERT_TRUE(guard->settled(20s));
  for (int i = 0; i < 3; ++i) {
    rig.clock->advance(5s);
    ASSERT_TRUE(guard->settled(20s));
  }
  EXPECT_FALSE(guard->held());
  // One try when the session opens and one at each of the three 5 s steps make four, yet only the
  // first failure is logged as a warning.
  EXPECT_EQ(logind.inhibits().size(), 4u);
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].fields.at("error").find("not allowed here"), std::string::npos);
}

}  // namespace
}  // namespace qor_transfer::sleep_guard
