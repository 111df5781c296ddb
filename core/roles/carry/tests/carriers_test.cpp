// The Photo home's live carry state as the page reads it, the event that
// announces it and the take-now signal.

#include "qor/roles/carry/carriers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "qor/clock/manual_clock.hpp"

namespace carriers_test {
namespace {

using namespace qor_roles::carry;
using nlohmann::json;

// An id of one repeated byte, so ids sort in the order of their fill values.
DeviceId device(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

TEST(Carriers, WithoutEntriesTheJsonListsNoViewer) {
  const Carriers carriers;
  EXPECT_EQ(carriers.json(), json({{"role", "photo_home"}, {"viewers", json::array()}}));
}

TEST(Carriers, EachEntryShowsItsReportAndItsErrorInTheOrderOfTheIdsBytes) {
  const Carriers carriers;
  // The values mostly differ, so that swapped fields would show. `listing_ms` is set although the
  // expected JSON has no such key: an entry that began to show it would fail the comparison.
  PullReport report;
  report.asked = 5;
  report.asked_bytes = 5'000;
  report.copied = 3;
  report.copied_bytes = 3'000;
  report.already_here = 1;
  report.failed = 1;
  report.listing_ms = 77;
  report.complete = true;
  // Made in the other order: the list follows the ids.
  carriers.set(device(0x55), [&](PullLive& e) {
    e.name = "Cabin";
    e.state = "done";
    e.report = report;
  });
  // Sets neither name nor report, so the expected JSON below also pins the defaults: an empty
  // name, zero counts and not complete.
  carriers.set(device(0x11), [](PullLive& e) {
    e.state = "waiting";
    e.error = "refused: not_member";
  });

  // The JSON library reads a list of pairs that start with a string as an object, and the list of
  // two such objects as an array.
  const json expected = {{"role", "photo_home"},
                         {"viewers",
                          {{{"id", device(0x11).text()},
                            {"name", ""},
                            {"state", "waiting"},
                            {"photos", 0},
                            {"copied", 0},
                            {"already_there", 0},
                            {"bytes", 0},
                            {"copied_bytes", 0},
                            {"failed", 0},
                            {"complete", false},
                            {"error", "refused: not_member"}},
                           {{"id", device(0x55).text()},
                            {"name", "Cabin"},
                            {"state", "done"},
                            {"photos", 5},
                            {"copied", 3},
                            {"already_there", 1},
                            {"bytes", 5'000},
                            {"copied_bytes", 3'000},
                            {"failed", 1},
                            {"complete", true},
                            {"error", nullptr}}}}};
  const json shown = carriers.json();
  EXPECT_EQ(shown, expected);
  // The comparison above cannot see this: the JSON library takes signed and unsigned numbers of
  // the same value as equal. Index 1 is the entry of 0x55.
  EXPECT_TRUE(shown["viewers"][1]["photos"].is_number_unsigned());

  // A change touches only its own entry; clear empties the map in every copy.
  const Carriers copy = carriers;
  // Works on a const copy because the handle is const but the state it points to is not.
  copy.set(device(0x55), [](PullLive& e) { e.state = "copying"; });
  EXPECT_EQ(carriers.entries().at(device(0x55)).report, report);
  EXPECT_EQ(carriers.entries().at(device(0x55)).state, "copying");
  EXPECT_EQ(carriers.entries().at(device(0x11)).error, "refused: not_member");
  copy.clear();
  EXPECT_EQ(carriers.json()["viewers"], json::array());
}

// Four threads each change an entry of their own and one they all share, with JSON reads in
// between. An update lost to a race would leave a count too low.
TEST(Carriers, ChangesFromSeveralThreadsAreAllKept) {
  const Carriers carriers;
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    // `carriers` may be a reference, since the threads are joined before it goes.
    threads.emplace_back([&carriers, t] {
      for (int i = 0; i < 200; ++i) {
        carriers.set(device(t), [](PullLive& e) { ++e.report.copied; });
        carriers.set(device(9), [](PullLive& e) { ++e.report.copied; });
        (void)carriers.json();
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto entries = carriers.entries();
  // Ids 0 to 3 and the shared id 9 make five entries.
  ASSERT_EQ(entries.size(), 5U);
  EXPECT_EQ(entries.at(device(0)).report.copied, 200U);
  // 4 threads times 200 changes.
  EXPECT_EQ(entries.at(device(9)).report.copied, 800U);
}

// Each call of wake gives a handle to the same signal. Two signals with nobody waiting leave a
// single one stored, so the second take finds nothing.
TEST(Carriers, TakeNowGivenBeforeAWaitIsKeptOnce) {
  const Carriers carriers;
  carriers.wake().notify_one();
  carriers.wake().notify_one();
  auto wake = carriers.wake();
  EXPECT_TRUE(wake.try_take());
  EXPECT_FALSE(wake.try_take());
}

TEST(Carriers, PublishTellsTheStateAtTheWallTimeCapped) {
  struct Case {
    std::uint64_t wall_ms;
    std::int64_t at_ms;
  };
  const Case cases[] = {
      {1'780'272'000'123, 1'780'272'000'123},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto clock = qor_clock::ManualClock::shared(c.wall_ms);
    auto bus = std::make_shared<qor_api::events::EventBus>(clock);
    // Subscribed before publishing, so that the event reaches this receiver.
    auto rx = bus->subscribe();
    // The guard may be null here because publish uses only the bus and the clock.
    const CarryEnv env{Carriers{}, bus, clock, [] {}, nullptr};
    publish(env, "copying");
    // Does not wait: the event must already be there when publish returns.
    auto e = rx.try_recv();
    // Stops the test before the empty result would be dereferenced below.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->type, "carry.changed");
    EXPECT_EQ((*e)->at_ms, c.at_ms);
    EXPECT_EQ((*e)->data, json({{"state", "copying"}}));
  }
}

}  // namespace
}  // namespace carriers_test
