/*
 * Checks the bus without a network or real waiting: events are read with try_recv, and time moves
 * when a test advances its manual clock. Each test makes its own clock and bus, so event numbers
 * start at 1 and the ticket store starts empty. The tests cover numbering and text, the hello and
 * ping objects, the versions read from engine information, and the life of tickets.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "qor/api/events/bus.hpp"
#include "qor/api/events/stream.hpp"
#include "qor/clock/manual_clock.hpp"

namespace qor_api::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(EventBus, NumbersEveryEventFromOneEvenWithNoReceiver) {
  auto clock = qor_clock::ManualClock::shared();
  EventBus bus(clock);
  bus.publish("photos.changed", 5, json{{"kind", "added"}});
  bus.publish("previews.ready", 6, json{{"count", 2}});
  EXPECT_EQ(bus.last_seq(), 2u);

  // Subscribed after two events, so the first one received is number 3; the earlier two are not
  // replayed.
  auto rx = bus.subscribe();
  bus.publish("device.changed", 1'700'000'000'000, json{{"device_id", "d\xff"}});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->seq, 3u);
  // Keys in byte order; text that is not UTF-8 does not stop a publish.
  EXPECT_EQ((*got)->text(3), R"({"at_ms":1700000000000,"data":{"device_id":"d)"
                             "\xef\xbf\xbd"
                             R"("},"seq":3,"type":"device.changed"})");
  // The same event written for another connection: the number changes and the rest of the text
  // stays, while the stored seq is still 3.
  EXPECT_EQ((*got)->text(1), R"({"at_ms":1700000000000,"data":{"device_id":"d)"
                             "\xef\xbf\xbd"
                             R"("},"seq":1,"type":"device.changed"})");
}

TEST(EventBus, HelloAndPingShapes) {
  auto clock = qor_clock::ManualClock::shared(1'800'000'000'123);
  EventBus bus(clock);
  // status_version() returns the counter itself, so this raises what the next hello reports from 0
  // to 4.
  bus.status_version() += 4;
  EXPECT_EQ(
      bus.hello("1.0", "").dump(),
      R"({"at_ms":0,"data":{"api_version":"1.0","engine_version":"","status_version":4},"seq":0,"type":"hello"})");
  EXPECT_EQ(bus.ping().dump(), R"({"at_ms":1800000000123,"type":"ping"})");

  struct Case {
    json info;
    std::string api, engine;
  };
  // A member of the wrong type counts as absent: the number 2 gives "1.0", and null gives "".
  for (const auto& c : std::vector<Case>{
           {json::object(), "1.0", ""},
           {json{{"api_version", "2.1"}, {"engine_version", "0.9.3"}}, "2.1", "0.9.3"},
           {json{{"api_version", 2}, {"engine_version", nullptr}}, "1.0", ""},
           {json(nullptr), "1.0", ""},
       }) {
    auto v = versions_from(c.info);
    EXPECT_EQ(v.api, c.api) << c.info;
    EXPECT_EQ(v.engine, c.engine) << c.info;
  }
}

TEST(EventBus, TicketsAreOneUseAndLiveUnderThirtySeconds) {
  auto clock = qor_clock::ManualClock::shared();
  EventBus bus(clock);
  auto t = bus.issue_ticket();
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::regex_match(*t, std::regex("tk_[0-9a-f]{32}"))) << *t;
  // A wrong guess is refused without using up the ticket that was issued, which still works below.
  EXPECT_FALSE(bus.take_ticket("tk_" + std::string(32, '0')));
  EXPECT_FALSE(bus.take_ticket(""));
  EXPECT_TRUE(bus.take_ticket(*t));
  EXPECT_FALSE(bus.take_ticket(*t));

  auto young = *bus.issue_ticket();
  // One millisecond under the limit still passes; at exactly 30 s the ticket is refused.
  clock->advance(29'999ms);
  EXPECT_TRUE(bus.take_ticket(young));

  auto old = *bus.issue_ticket();
  clock->advance(30s);
  EXPECT_FALSE(bus.take_ticket(old));
  // The refused call has also swept the old ticket out.
  EXPECT_EQ(bus.open_tickets(), 0u);
}

TEST(EventBus, ExpiredTicketsAreSweptByTheNextIssue) {
  auto clock = qor_clock::ManualClock::shared();
  EventBus bus(clock);
  auto old = *bus.issue_ticket();
  clock->advance(30s);
  // Advancing the clock removes nothing, and open_tickets counts without sweeping, so the expired
  // ticket is still there.
  EXPECT_EQ(bus.open_tickets(), 1u);
  auto fresh = *bus.issue_ticket();  // sweeps `old` out
  EXPECT_EQ(bus.open_tickets(), 1u);
  EXPECT_FALSE(bus.take_ticket(old));
  EXPECT_TRUE(bus.take_ticket(fresh));
}

TEST(EventBus, NoTicketWithoutRandomNumbers) {
  auto clock = qor_clock::ManualClock::shared();
  EventBus bus(clock, kBusCapacity,
               [](std::span<std::uint8_t>) -> std::expected<void, secrets::RandomError> {
                 // The source's own errno value must reach the caller, and no ticket is made in
                 // its place.
                 return std::unexpected(secrets::RandomError{EIO});
               });
  auto t = bus.issue_ticket();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().errno_value, EIO);
}

}  // namespace
}  // namespace qor_api::events
