// The inhibitors over a real, private dbus-daemon started by the test, with
// fake logind and session manager services on it that record every call
// and hand out real descriptors.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_bus.hpp"
#include "qor/sleep_inhibit/linux_sleep.hpp"

namespace {

using qor_sleep_inhibit::test::FakeServices;
using qor_sleep_inhibit::test::LogindMode;
using qor_sleep_inhibit::test::PrivateBus;

qor_sleep_inhibit::LinuxSleepConfig config_for(const PrivateBus& system,
                                               const PrivateBus* session = nullptr) {
  qor_sleep_inhibit::LinuxSleepConfig config;
  config.system_bus = system.address();
  if (session != nullptr) config.session_bus = session->address();
  return config;
}

#define NEED_BUS(bus) \
  if ((bus).address().empty()) GTEST_SKIP() << "no dbus-daemon on this machine"

TEST(LinuxSleep, HoldsAndReleasesIdleThroughLogindAndTheSessionManager) {
  PrivateBus system;
  PrivateBus session;
  NEED_BUS(system);
  FakeServices logind(system.address(), {LogindMode::gives_descriptor, false});
  FakeServices manager(session.address(), {std::nullopt, true});
  ASSERT_TRUE(logind.ok() && manager.ok());

  qor_sleep_inhibit::LinuxSleep sleep(config_for(system, &session));
  EXPECT_TRUE(sleep.available());
  ASSERT_TRUE(sleep.hold().has_value());
  ASSERT_TRUE(sleep.hold().has_value());  // already held: no second inhibitor
  const std::vector<std::vector<std::string>> expected = {
      {"idle", "Quorrel", "photos are arriving", "block"}};
  EXPECT_EQ(logind.inhibits(), expected);
  EXPECT_EQ(manager.session_calls(),
            std::vector<std::string>{"Inhibit quorrel 0 photos are arriving 4"});
  EXPECT_FALSE(logind.last_closed(0));

  ASSERT_TRUE(sleep.release().has_value());
  EXPECT_TRUE(logind.last_closed(5000));
  EXPECT_EQ(manager.session_calls().back(), "Uninhibit 42");
  EXPECT_FALSE(sleep.held());
  EXPECT_TRUE(sleep.release().has_value());  // nothing held: nothing to do
}

TEST(LinuxSleep, LogindRefusingIsAHoldFailure) {
  for (const auto mode : {LogindMode::answers_error, LogindMode::no_descriptor}) {
    PrivateBus system;
    NEED_BUS(system);
    FakeServices logind(system.address(), {mode, false});
    ASSERT_TRUE(logind.ok());
    qor_sleep_inhibit::LinuxSleep sleep(config_for(system));
    EXPECT_TRUE(sleep.available());
    const auto held = sleep.hold();
    ASSERT_FALSE(held.has_value());
    EXPECT_NE(held.error().find(mode == LogindMode::answers_error ? "not allowed here"
                                                                  : "without a descriptor"),
              std::string::npos)
        << held.error();
    EXPECT_FALSE(sleep.held());
  }
}

TEST(LinuxSleep, WithoutLogindOrBusNothingIsAvailable) {
  PrivateBus system;
  NEED_BUS(system);
  qor_sleep_inhibit::LinuxSleep empty(config_for(system));
  EXPECT_FALSE(empty.available());
  qor_sleep_inhibit::LinuxSleepConfig nowhere;
  nowhere.system_bus = "unix:path=/nonexistent/qor-sleep-bus";
  qor_sleep_inhibit::LinuxSleep none(nowhere);
  EXPECT_FALSE(none.available());
  EXPECT_FALSE(none.hold().has_value());
}

TEST(LinuxSleep, ASessionBusGoneWhileHeldStillLetsGo) {
  PrivateBus system;
  PrivateBus session;
  NEED_BUS(system);
  FakeServices logind(system.address(), {LogindMode::gives_descriptor, false});
  {
    FakeServices manager(session.address(), {std::nullopt, true});
    ASSERT_TRUE(manager.ok());
    qor_sleep_inhibit::LinuxSleep sleep(config_for(system, &session));
    ASSERT_TRUE(sleep.hold().has_value());
    session.stop();
    // The inhibitor ended with the connection; letting go succeeds once.
    EXPECT_TRUE(sleep.release().has_value());
    EXPECT_TRUE(logind.last_closed(5000));
    EXPECT_FALSE(sleep.held());
  }
}

TEST(LinuxSleep, DroppedWhileHeldClosesTheDescriptor) {
  PrivateBus system;
  NEED_BUS(system);
  FakeServices logind(system.address(), {LogindMode::gives_descriptor, false});
  {
    qor_sleep_inhibit::LinuxSleep sleep(config_for(system));
    ASSERT_TRUE(sleep.hold().has_value());
  }
  EXPECT_TRUE(logind.last_closed(5000));
}

}  // namespace
